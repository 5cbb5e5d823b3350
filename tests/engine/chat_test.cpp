// The streaming chat through the real server and the stand-in CLI.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/settings.h"
#include "engine/chat.h"
#include "engine/claude_cli.h"
#include "extensions/custom.h"
#include "server/stream.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/transcripts.h"
#include "support/wait.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    scenarios = env.root() / "scenarios";
    fs::create_directories(scenarios);
    fs::create_directories(env.root() / "custom_features");
    set_custom_dir_for_tests((env.root() / "custom_features").string());
    log = (env.root() / "fake.log").string();
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log.c_str(), 1);
    ::setenv("IS_SANDBOX", "1", 1);
  }
  void TearDown() override {
    set_stream_heartbeat_interval(15);
    set_custom_dir_for_tests("");
    for (const char* v : {"FAKE_CLAUDE_SCENARIOS", "FAKE_CLAUDE_LOG", "FAKE_CLAUDE_ANY_RESUME", "IS_SANDBOX"})
      ::unsetenv(v);
  }
  std::string scenario(const std::string& name, const json& sc) {
    test::write_scenario(scenarios, sc, name + ".json");
    return "[[fake:" + name + "]]";
  }
  test::Reply chat(const json& body) { return api.server().post("/api/chat", body); }
  // The answer's lines, each without its line end (heartbeats are empty lines).
  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out = split(body, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  static std::vector<json> events(const std::string& body) {
    std::vector<json> out;
    for (auto& l : lines(body))
      if (!l.empty()) out.push_back(parse_json_or(l, json("<not json>")));
    return out;
  }
  static std::string session_of(const std::string& body) {
    for (auto& e : events(body))
      if (e.is_object() && e.value("type", "") == "result") return e.value("session_id", "");
    return "";
  }
  std::vector<json> runs() { return test::fake_log_lines(log); }
  json events_now() { return api.get("/api/events").body; }

  test::TestEnv env;
  test::Api api;
  fs::path scenarios;
  std::string log;
};

TEST_F(Chat, CommandLines) {
  ::setenv("FAKE_CLAUDE_ANY_RESUME", "1", 1);
  set_permmode(json("edits"));
  const Paths& p = paths();
  const std::string sid = "7f0c2d9e-0000-4000-8000-00000000abcd";
  const std::vector<std::string> head = {"--output-format", "stream-json", "--include-partial-messages", "--verbose"};
  auto model = [](const std::string& m) { return std::vector<std::string>{"--model", _model_arg(m)}; };
  const std::vector<std::string> dirs = {"--add-dir", WORKDIR(), "--add-dir", p.UPLOADS_DIR};
  const std::vector<std::string> custom_dirs = {"--add-dir", p.BASE, "--add-dir", custom_dir()};
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& v : parts) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const std::string def = run_settings().DEFAULT_MODEL;
  const std::string effort = run_settings().DEFAULT_EFFORT;
  struct Case {
    json body;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {{{"prompt", "  안녕  "}},
       cat({{"-p", "안녕"}, head, model(def), dirs, _perm_args("edits"), {"--effort", effort}})},
      {{{"prompt", "이어서"}, {"session_id", sid}, {"model", "opus"}, {"perm", "full"}, {"effort", "low"}},
       cat({{"-p", "이어서"}, head, model("opus"), dirs, _perm_args("full"), {"--effort", "low"}, {"--resume", sid}})},
      {{{"prompt", "x"}, {"perm", "x"}, {"effort", "x"}, {"model", "no-such-family"}},
       cat({{"-p", "x"}, head, model(def), dirs, _perm_args("edits"), {"--effort", effort}})},
      {{{"prompt", "std"}, {"perm", "std"}, {"session_id", ""}},
       cat({{"-p", "std"}, head, model(def), dirs, _perm_args("std"), {"--effort", effort}})},
      // A Markdown list would be read as an option: it goes last, after "--".
      {{{"prompt", "- 첫째\n- 둘째"}, {"session_id", sid}},
       cat({{"-p"}, head, model(def), dirs, _perm_args("edits"), {"--effort", effort}, {"--resume", sid},
            {"--", "- 첫째\n- 둘째"}})},
  };
  for (const auto& c : cases) {
    auto r = chat(c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump();
    auto run = runs().back();
    EXPECT_EQ(run["argv"], json(c.argv)) << c.body.dump();
    EXPECT_EQ(run["cwd"], WORKDIR());
    // The run succeeded: the stand-in took the whole prompt.
    auto ev = events(r.body);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["type"], "result") << r.body;
    EXPECT_EQ(ev.back()["is_error"], false) << r.body;
  }
  EXPECT_EQ(runs().back()["prompt"], "- 첫째\n- 둘째");
}

TEST_F(Chat, CustomModeAndTheRoster) {
  test::put(env.work() / ".claude" / "agents" / "helper.md", "---\nname: helper\ndescription: 돕는다\n---\n도와라\n");
  auto roster = _agents_args();
  ASSERT_EQ(roster.size(), 2u);
  const Paths& p = paths();
  auto r = chat({{"prompt", "무엇이든"}});
  ASSERT_EQ(r.status, 200);
  json argv = runs().back()["argv"];
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--agents");
  EXPECT_EQ(argv.back(), roster[1]);

  auto c = chat({{"prompt", "버튼 하나 추가해줘"}, {"custom", true}, {"perm", "edits"}, {"effort", "max"}});
  ASSERT_EQ(c.status, 200);
  std::vector<std::string> want = {"-p", CUSTOM_RULES() + "버튼 하나 추가해줘", "--output-format", "stream-json",
                                   "--include-partial-messages", "--verbose", "--model",
                                   _model_arg(run_settings().DEFAULT_MODEL), "--add-dir", WORKDIR(), "--add-dir",
                                   p.UPLOADS_DIR, "--add-dir", p.BASE, "--add-dir", custom_dir()};
  for (auto& a : _perm_args("full")) want.push_back(a);
  want.push_back("--effort");
  want.push_back("max");
  EXPECT_EQ(runs().back()["argv"], json(want));
  EXPECT_EQ(events(c.body).back()["type"], "result");
}

TEST_F(Chat, RelaysTheStreamAndKeepsTheSession) {
  std::string marker = scenario("words", {{"steps", {{{"tool", "Read"}, {"input", {{"file_path", "/tmp/x"}}}, {"output", "ok"}},
                                                    {{"text", "하나 둘 셋 넷 다섯 여섯 일곱"}},
                                                    {{"result", json::object()}}}},
                                          {"resume", {{"reply", "다시 이어서 답한다"}}}});
  auto r = chat({{"prompt", "말해줘 " + marker}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Connection"), "close");
  auto ev = events(r.body);
  ASSERT_GE(ev.size(), 4u) << r.body;
  EXPECT_EQ(ev.front()["type"], "system");
  int deltas = 0;
  std::string streamed;
  for (auto& e : ev)
    if (e["type"] == "stream_event" && e["event"]["type"] == "content_block_delta" &&
        e["event"]["delta"]["type"] == "text_delta") {
      ++deltas;
      streamed += e["event"]["delta"]["text"].get<std::string>();
    }
  EXPECT_GT(deltas, 1);
  EXPECT_EQ(streamed, "하나 둘 셋 넷 다섯 여섯 일곱");
  EXPECT_EQ(ev.back()["type"], "result");
  EXPECT_EQ(ev.back()["result"], "하나 둘 셋 넷 다섯 여섯 일곱");
  std::string sid = session_of(r.body);
  ASSERT_FALSE(sid.empty());
  // The chat's session is on record, compactly; the flags are down again.
  EXPECT_EQ(test::slurp(env.data() / "chat_sessions.json"), "[\"" + sid + "\"]");
  json now = events_now();
  EXPECT_EQ(now["chat_active"], false);
  EXPECT_FALSE(now["live"].contains("chat"));
  bool logged = false;
  for (auto& l : now["log"])
    if (l["card_id"] == "chat" && l["tool"] == "Read") logged = true;
  EXPECT_TRUE(logged) << now.dump();

  // The next message continues the same session.
  auto again = chat({{"prompt", "계속"}, {"session_id", sid}});
  EXPECT_EQ(session_of(again.body), sid);
  EXPECT_EQ(events(again.body).back()["result"], "다시 이어서 답한다");
  EXPECT_EQ(test::resumed_session(runs().back()), sid);
  auto other = chat({{"prompt", "새 대화"}});
  std::string sid2 = session_of(other.body);
  ASSERT_FALSE(sid2.empty());
  auto ids = std::vector<std::string>{sid, sid2};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(test::slurp(env.data() / "chat_sessions.json"), "[\"" + ids[0] + "\",\"" + ids[1] + "\"]");

  // Left out of the board's session list, also after a restart; the full list keeps them.
  auto listed = [&](const std::string& q) {
    std::set<std::string> out;
    for (auto& s : api.get("/api/sessions" + q).body) out.insert(s["id"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(listed("").count(sid)) << api.get("/api/sessions").body.dump();
  EXPECT_FALSE(listed("?kanban=1").count(sid));
  env.restart();
  EXPECT_TRUE(listed("").count(sid2));
  EXPECT_FALSE(listed("?kanban=1").count(sid));
  EXPECT_FALSE(listed("?kanban=1").count(sid2));
}

TEST_F(Chat, Failures) {
  struct Case {
    json scenario;
    std::string error;
  };
  const Case cases[] = {
      {{{"init", false}, {"steps", {{{"exit", 1}}}}}, "발사 실패"},
      {{{"steps", {{{"stderr", std::string(100, 'e')}, {"repeat", 30}}, {{"exit", 2}}}}},
       utf8_cut(std::string(30 * 101, 'e'), 1500)},
      {{{"steps", {{{"stderr", "가나다"}}, {{"exit", 3}}}}}, "가나다\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string m = scenario("fail" + std::to_string(i), cases[i].scenario);
    auto r = chat({{"prompt", "실패 " + m}});
    ASSERT_EQ(r.status, 200);
    auto ev = events(r.body);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), json({{"type", "_error"}, {"error", cases[i].error}})) << i;
  }
  // Long error output never stalls the run (it is drained while the run goes on).
  std::string chatty = scenario("chatty", {{"steps", {{{"stderr", std::string(1000, 'z')}, {"repeat", 400}}}}, {"reply", "끝"}});
  EXPECT_EQ(events(chat({{"prompt", chatty}}).body).back()["result"], "끝");
  // A CLI that cannot be started.
  std::string bin = CLAUDE_BIN();
  set_claude_bin((env.root() / "no-such-claude").string());
  auto r = chat({{"prompt", "시작 못 함"}});
  set_claude_bin(bin);
  auto ev = events(r.body);
  ASSERT_EQ(ev.size(), 1u) << r.body;
  EXPECT_EQ(ev[0]["type"], "_error");
  EXPECT_FALSE(ev[0]["error"].get<std::string>().empty());
  EXPECT_EQ(events_now()["chat_active"], false);
  // No prompt: nothing runs.
  size_t before = runs().size();
  for (const std::string& body : {std::string(R"({"prompt": "   "})"), std::string("{}"), std::string("not json")}) {
    auto e = api.post_raw("/api/chat", body);
    EXPECT_EQ(e.status, 400) << body;
    EXPECT_EQ(e.body, json({{"error", "prompt required"}})) << body;
  }
  EXPECT_EQ(runs().size(), before);
}

TEST_F(Chat, SilenceGivesHeartbeats) {
  set_stream_heartbeat_interval(0.2);
  std::string m = scenario("quiet", {{"steps", {{{"sleep", 1.1}}}}, {"reply", "늦은 답"}});
  auto r = chat({{"prompt", m}});
  auto ls = lines(r.body);
  int beats = 0;
  for (auto& l : ls) {
    if (l.empty())
      ++beats;
    else
      EXPECT_TRUE(parse_json_or(l, json()).is_object()) << l;
  }
  EXPECT_GE(beats, 2) << r.body;
  EXPECT_EQ(events(r.body).back()["result"], "늦은 답");
}

TEST_F(Chat, PageLeavingKillsTheRun) {
  set_stream_heartbeat_interval(0.2);
  std::string m = scenario("hang", {{"steps", {{{"grandchild", true}}, {{"tool", "Bash"}, {"input", {{"command", "make"}}}, {"output", ""}},
                                               {{"text", "첫 문장"}}, {{"hang", true}}}}});
  int fd = api.server().connect_fd();
  std::string body = json({{"prompt", "오래 " + m}}).dump();
  std::string req = "POST /api/chat HTTP/1.1\r\nHost: " + api.server().host() +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("첫 문장") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  json now = events_now();
  EXPECT_EQ(now["chat_active"], true);
  EXPECT_EQ(now["live"]["chat"]["tool"], "Bash") << now.dump();
  json run = runs().back();
  long long pgid = run["pgid"].get<long long>();
  ASSERT_EQ(run["grandchildren"].size(), 1u);
  EXPECT_GE(test::group_alive(pgid), 2);
  ::close(fd);
  EXPECT_TRUE(test::wait_until([&] { return test::group_alive(pgid) == 0; }));
  EXPECT_TRUE(test::wait_until([&] { return events_now()["chat_active"] == false; }));
  EXPECT_FALSE(events_now()["live"].contains("chat"));
}

TEST_F(Chat, RunEndEndsWhatItLeftInItsGroup) {
  const json scenarios[] = {{{"steps", {{{"grandchild", true}}}}, {"reply", "끝"}},
                            {{"steps", {{{"grandchild", true}}, {{"exit", 1}}}}}};
  for (size_t i = 0; i < std::size(scenarios); ++i) {
    std::string m = scenario("leaves" + std::to_string(i), scenarios[i]);
    auto r = chat({{"prompt", m}});
    ASSERT_EQ(r.status, 200);
    json run = runs().back();
    ASSERT_EQ(run["grandchildren"].size(), 1u) << i;
    long long pgid = run["pgid"].get<long long>();
    EXPECT_TRUE(test::wait_until([&] { return test::group_alive(pgid) == 0; })) << i << " " << r.body;
  }
}

TEST_F(Chat, ProgramEndEndsChatRuns) {
  std::string m = scenario("forever", {{"steps", {{{"grandchild", true}}, {{"text", "시작"}}, {{"hang", true}}}}});
  std::thread t([&] { chat({{"prompt", m}}); });
  ASSERT_TRUE(test::wait_until([&] { return !runs().empty() && events_now()["chat_active"] == true; }));
  long long pgid = runs().back()["pgid"].get<long long>();
  ASSERT_TRUE(test::wait_until([&] { return test::group_alive(pgid) >= 2; }));
  kill_chat_procs();
  EXPECT_TRUE(test::wait_until([&] { return test::group_alive(pgid) == 0; }));
  t.join();
  EXPECT_EQ(events_now()["chat_active"], false);
}

}  // namespace
}  // namespace quillory
