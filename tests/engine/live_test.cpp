// Live activity records and GET /api/events, through the real HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/live.h"
#include "engine/worker.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/sqlite.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_live_for_tests(); }
  void TearDown() override {
    for (auto& p : procs) p->kill_group(9);
  }

  json events() {
    test::Answer a = api.get("/api/events");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  // A real child process registered as the card's CLI run.
  std::shared_ptr<Process> run_sleeper(long long card_id) {
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    std::shared_ptr<Process> p = Process::spawn(o);
    procs.push_back(p);
    register_proc(card_id, p);
    return p;
  }

  void write_note(const std::string& name, const std::string& text) { test::put(env.data() / "waiting" / name, text); }

  test::TestEnv env;
  test::Api api;
  std::vector<std::shared_ptr<Process>> procs;
};

TEST(LiveTarget, TargetsPerTool) {
  std::string cmd100(100, 'x');
  struct Case {
    std::string tool;
    json input;
    std::string want;
  } cases[] = {
      {"Bash", {{"command", cmd100}}, std::string(40, 'x')},
      // Cut in characters, not bytes.
      {"Bash", {{"command", std::string("가나다라마바사아자차카타파하") + std::string(40, 'y')}},
       std::string("가나다라마바사아자차카타파하") + std::string(26, 'y')},
      {"Edit", {{"file_path", "/home/u/project/src/main.cpp"}}, "main.cpp"},
      {"Read", {{"file_path", "notes.md"}}, "notes.md"},
      {"Write", {{"file_path", "/a/b/보고서.html"}}, "보고서.html"},
      {"NotebookEdit", {{"file_path", "/x/nb.ipynb"}}, "nb.ipynb"},
      // What the CLI sends: notebook_path, which wins over a file_path.
      {"NotebookEdit", {{"notebook_path", "/x/analysis.ipynb"}}, "analysis.ipynb"},
      {"NotebookEdit", {{"notebook_path", "/x/a.ipynb"}, {"file_path", "/x/b.ipynb"}}, "a.ipynb"},
      {"MultiEdit", {{"file_path", "/a/b/c.txt"}}, ""},
      {"Grep", {{"pattern", "TODO"}, {"path", "/src"}}, "TODO"},
      {"Glob", {{"path", "/src"}}, "/src"},
      {"WebFetch", {{"url", "https://example.com/x"}}, "https://example.com/x"},
      {"WebSearch", {{"query", "날씨"}}, "날씨"},
      {"Task", {{"subagent_type", "researcher"}, {"description", "find"}}, "researcher"},
      {"Agent", {{"description", "find links"}}, "find links"},
      {"TodoWrite", {{"todos", json::array()}}, ""},
      {"Edit", json::object(), ""},
      {"Bash", {{"command", 42}}, ""},
      {"Read", "not an object", ""},
  };
  for (auto& c : cases) EXPECT_EQ(_tool_target(c.tool, c.input), c.want) << c.tool << " " << c.input.dump();
}

TEST(LiveRounding, HalfGoesToEven) {
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
  EXPECT_EQ(round_half_even(0.5), 0);
  EXPECT_EQ(round_half_even(2.49), 2);
  EXPECT_EQ(round_half_even(2.51), 3);
  EXPECT_EQ(round_half_even(0.0), 0);
}

TEST_F(LiveTest, EmptyWhenNothingRuns) {
  json e = events();
  for (const char* k : {"live", "delegate", "delegated", "alive", "idle", "bg", "waiting", "goal"}) {
    ASSERT_TRUE(e.contains(k)) << k;
    EXPECT_TRUE(e[k].is_object()) << k;
    EXPECT_TRUE(e[k].empty()) << k;
  }
  EXPECT_EQ(e["log"], json::array());
  EXPECT_EQ(e["chat_active"], false);
}

TEST_F(LiveTest, RecordsCountsAndDelegations) {
  _set_live("7", "writer", "Read", "a.md");
  _set_live("7", "writer", "Bash", "ls");
  _set_live("chat", "", "Grep", "x");
  note_delegation("7", "researcher", false);
  note_delegation("7", "researcher", true);
  _set_goal_live("7", "all tests pass", 3, std::string("not yet"));
  set_chat_active(true);

  json e = events();
  EXPECT_EQ(e["live"]["7"]["tool"], "Bash");
  EXPECT_EQ(e["live"]["7"]["target"], "ls");
  EXPECT_EQ(e["live"]["7"]["n"], 2);
  EXPECT_EQ(e["live"]["chat"]["n"], 1);
  EXPECT_EQ(e["delegate"]["7"], "researcher");
  EXPECT_EQ(e["delegated"]["7"], json::array({"researcher", "researcher"}));
  EXPECT_EQ(e["bg"]["7"]["agent"], "researcher");
  EXPECT_EQ(e["goal"]["7"]["cond"], "all tests pass");
  EXPECT_EQ(e["goal"]["7"]["turns"], 3);
  EXPECT_EQ(e["goal"]["7"]["reason"], "not yet");
  EXPECT_EQ(e["chat_active"], true);
  ASSERT_EQ(e["log"].size(), 3u);
  EXPECT_EQ(e["log"][0]["card_id"], 7);  // a number for cards
  EXPECT_EQ(e["log"][0]["agent"], "writer");
  EXPECT_EQ(e["log"][2]["card_id"], "chat");

  // A goal update without turns or reason keeps them.
  _set_goal_live("7", "all tests pass");
  EXPECT_EQ(events()["goal"]["7"]["turns"], 3);

  _clear_live("7");
  e = events();
  for (const char* k : {"live", "delegate", "delegated", "bg", "goal", "idle"}) EXPECT_FALSE(e[k].contains("7")) << k;
  EXPECT_TRUE(e["live"].contains("chat"));
  EXPECT_EQ(e["log"].size(), 3u);  // the log outlives the run

  // A new run counts its tool calls from 1 again.
  _set_live("7", "", "Read", "b.md");
  EXPECT_EQ(events()["live"]["7"]["n"], 1);
}

TEST_F(LiveTest, LogKeepsLast120AndShowsLast40) {
  for (int i = 1; i <= 121; ++i) _set_live("3", "", "Bash", "cmd " + std::to_string(i));
  json e = events();
  ASSERT_EQ(e["log"].size(), 40u);
  EXPECT_EQ(e["log"][0]["target"], "cmd 82");
  EXPECT_EQ(e["log"][39]["target"], "cmd 121");
  EXPECT_EQ(e["live"]["3"]["n"], 121);
}

TEST_F(LiveTest, IdleIsRoundedSecondsSinceLastCall) {
  _set_live("5", "", "Read", "a");
  _set_live("6", "", "Read", "b");
  _set_live("8", "", "Read", "c");
  double now = now_seconds();
  set_live_ts_for_tests("5", now - 2.3);
  set_live_ts_for_tests("6", now - 3.7);
  json e = events();
  EXPECT_EQ(e["idle"]["5"], 2);
  EXPECT_EQ(e["idle"]["6"], 4);
  EXPECT_EQ(e["idle"]["8"], 0);
  EXPECT_TRUE(e["idle"]["5"].is_number_integer());
}

TEST_F(LiveTest, AliveAndWaitingNotesOfRunningCardsOnly) {
  auto p = run_sleeper(11);
  write_note("11", "  report.xlsx\n");
  write_note("12", "other.txt");  // card 12 is not running
  write_note("notes", "junk");
  json e = events();
  EXPECT_EQ(e["alive"], json({{"11", true}}));
  EXPECT_EQ(e["waiting"], json({{"11", "report.xlsx"}}));

  p->kill_group(9);
  p->wait();
  e = events();
  EXPECT_EQ(e["alive"]["11"], false);

  // The end of the run removes the process and the card's note; other notes stay on disk.
  _clear_live("11");
  e = events();
  EXPECT_TRUE(e["alive"].empty());
  EXPECT_TRUE(e["waiting"].empty());
  EXPECT_FALSE(fs::exists(env.data() / "waiting" / "11"));
  EXPECT_TRUE(fs::exists(env.data() / "waiting" / "12"));
}

// The answer is shared until something it shows changes; then its ETag changes too.
TEST_F(LiveTest, EventsTagChangesWithTheRecords) {
  // A poll that names `etag`: its status, its tag and, when it is new, its body.
  struct Poll {
    int status;
    std::string etag;
    json body;
  };
  auto poll = [&](const std::string& etag) {
    httplib::Headers h;
    if (!etag.empty()) h.emplace("If-None-Match", etag);
    test::Reply r = api.server().get("/api/events", h);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.header("ETag").empty());
    return Poll{r.status, r.header("ETag"), r.status == 200 ? r.data() : json()};
  };
  // Unchanged records give 304; a tick of a rounded idle second is the only change time alone
  // may bring, and it gets a new tag.
  auto expect_unchanged = [&](const Poll& last) {
    Poll p = poll(last.etag);
    for (int i = 0; i < 3 && p.status == 200; ++i) {
      json a = p.body, b = last.body;
      a.erase("idle");
      b.erase("idle");
      ASSERT_EQ(a, b) << "only idle seconds may change by themselves";
      EXPECT_NE(p.etag, last.etag);
      p = poll(p.etag);
    }
    EXPECT_EQ(p.status, 304);
  };
  std::shared_ptr<Process> proc;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool(const json&)> shows;
  };
  const Case cases[] = {
      {"register a process", [&] { proc = run_sleeper(31); }, [](const json& e) { return e["alive"]["31"] == true; }},
      {"register another", [&] { run_sleeper(32); }, [](const json& e) { return e["alive"]["32"] == true; }},
      {"a tool call", [&] { _set_live("31", "", "Read", "a.txt"); },
       [](const json& e) { return e["live"]["31"]["target"] == "a.txt"; }},
      {"the same tool call again", [&] { _set_live("31", "", "Read", "a.txt"); },
       [](const json& e) { return e["live"]["31"]["n"] == 2; }},
      {"a delegation", [&] { note_delegation("31", "writer", true); },
       [](const json& e) { return e["bg"]["31"]["agent"] == "writer"; }},
      {"a goal turn", [&] { _set_goal_live("31", "테스트 통과", 3); },
       [](const json& e) { return e["goal"]["31"]["turns"] == 3; }},
      {"the chat starts", [&] { set_chat_active(true); }, [](const json& e) { return e["chat_active"] == true; }},
      {"a waiting note appears", [&] { write_note("31", "report.xlsx"); },
       [](const json& e) { return e["waiting"]["31"] == "report.xlsx"; }},
      {"a second note", [&] { write_note("32", "other.txt"); }, [](const json& e) { return e["waiting"]["32"] == "other.txt"; }},
      {"a note goes right after", [&] { std::filesystem::remove(env.data() / "waiting" / "32"); },
       [](const json& e) { return !e["waiting"].contains("32") && e["waiting"]["31"] == "report.xlsx"; }},
      {"the process ends", [&] {
         proc->kill_group(9);
         proc->wait();
       },
       [](const json& e) { return e["alive"]["31"] == false; }},
      {"the run is cleared", [&] { _clear_live("31"); },
       [](const json& e) { return e["live"].empty() && !e["alive"].contains("31") && e["alive"]["32"] == true; }},
  };
  Poll last = poll("");
  ASSERT_EQ(last.status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_unchanged(last);
    c.change();
    Poll p = poll(last.etag);
    ASSERT_EQ(p.status, 200);
    EXPECT_NE(p.etag, last.etag);
    EXPECT_TRUE(c.shows(p.body)) << p.body.dump();
    last = p;
  }
  expect_unchanged(last);
}

TEST_F(LiveTest, MissingWaitingFolderGivesEmptyObject) {
  run_sleeper(21);
  std::error_code ec;
  fs::remove_all(env.data() / "waiting", ec);
  json e = events();
  EXPECT_EQ(e["alive"]["21"], true);
  EXPECT_EQ(e["waiting"], json::object());
}

TEST_F(LiveTest, ChatCaptureRecordsToolCalls) {
  _chat_capture("");
  _chat_capture("not json");
  _chat_capture(R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})");
  _chat_capture(
      R"({"type":"assistant","session_id":"s1","message":{"content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_use","name":"Edit","input":{"file_path":"/w/x/app.js"}}]}})");
  json e = events();
  EXPECT_EQ(e["live"]["chat"]["tool"], "Edit");
  EXPECT_EQ(e["live"]["chat"]["target"], "app.js");
  EXPECT_EQ(e["live"]["chat"]["n"], 1);
  ASSERT_EQ(e["log"].size(), 1u);
  EXPECT_EQ(e["log"][0]["card_id"], "chat");
}

TEST_F(LiveTest, StandInRunShowsWhileItRunsAndClearsAfter) {
  const std::string cmd = "echo " + std::string(95, 'z');
  json pause = {{"sleep", 0.5}};
  json scenario = {
      {"steps", json::array({
                    {{"tool", "Bash"}, {"input", {{"command", cmd}}}},
                    pause,
                    {{"tool", "Edit"},
                     {"input", {{"file_path", "/home/u/proj/src/Board.tsx"}, {"old_string", "a"}, {"new_string", "b"}}}},
                    pause,
                    {{"tool", "MultiEdit"}, {"input", {{"file_path", "/home/u/proj/a.py"}, {"edits", json::array()}}}},
                    pause,
                    {{"tool", "Task"}, {"input", {{"subagent_type", "code-reviewer"}, {"prompt", "review"}}}},
                    pause,
                })},
      {"reply", "끝났습니다."}};
  ::setenv("FAKE_CLAUDE_SCENARIO", test::write_scenario(env.root(), scenario).c_str(), 1);
  long long id = env.add_card({{"prompt", "도구 쓰기"}});
  const std::string key = std::to_string(id);
  start_worker();

  // Poll the route while the card runs and note every distinct last call it shows.
  std::vector<std::pair<std::string, std::string>> seen;
  bool saw_alive = false, saw_waiting = false, saw_delegate = false;
  double end = mono_seconds() + 20;
  while (mono_seconds() < end) {
    json e = events();
    std::string st = row_text(env.card(id), "status");
    if (e["live"].contains(key)) {
      std::pair<std::string, std::string> call{e["live"][key]["tool"], e["live"][key]["target"]};
      if (seen.empty() || seen.back() != call) seen.push_back(call);
      EXPECT_EQ(e["live"][key]["n"], static_cast<int>(seen.size()));
      EXPECT_TRUE(e["idle"].contains(key));
    }
    if (e["alive"].value(key, false)) {
      saw_alive = true;
      if (!saw_waiting) write_note(key, "Board.tsx\n");
      if (e["waiting"].value(key, "") == "Board.tsx") saw_waiting = true;
    }
    if (e["delegate"].value(key, "") == "code-reviewer") saw_delegate = true;
    if (st == "done" || st == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  stop_worker();
  ASSERT_EQ(row_text(env.card(id), "status"), "done") << row_text(env.card(id), "result");
  EXPECT_TRUE(saw_alive);
  EXPECT_TRUE(saw_waiting);
  EXPECT_TRUE(saw_delegate);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Bash", cmd.substr(0, 40)}, {"Edit", "Board.tsx"}, {"MultiEdit", ""}, {"Task", "code-reviewer"}};
  EXPECT_EQ(seen, want);

  // After the run only the log remembers it.
  json e = events();
  for (const char* k : {"live", "delegate", "delegated", "alive", "idle", "bg", "waiting", "goal"})
    EXPECT_FALSE(e[k].contains(key)) << k;
  ASSERT_EQ(e["log"].size(), 4u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(e["log"][i]["card_id"], id);
    EXPECT_EQ(e["log"][i]["agent"], "");
    EXPECT_EQ(e["log"][i]["tool"], want[i].first);
    EXPECT_EQ(e["log"][i]["target"], want[i].second);
  }
  EXPECT_FALSE(fs::exists(env.data() / "waiting" / key));
}

}  // namespace
}  // namespace quillory
