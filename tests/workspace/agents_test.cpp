// The agent catalogue on real folders: parsing, listing, lists, saving, deleting, the roster
// and what a card run hands to the stand-in CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/settings.h"
#include "engine/runner.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "workspace/agents.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

using test::slurp;

class Agents : public ::testing::Test {
 protected:
  test::TestEnv env;
  fs::path global() const { return env.home() / ".claude" / "agents"; }
  fs::path own() const { return env.work() / ".claude" / "agents"; }
  fs::path project(const std::string& name) const { return env.work() / "projects" / name / ".claude" / "agents"; }

  std::vector<std::string> files(const json& list) {
    std::vector<std::string> out;
    for (auto& a : list) out.push_back(a["file"]);
    return out;
  }
  const json* find(const json& list, const std::string& slug) {
    for (auto& a : list)
      if (a["file"] == slug) return &a;
    return nullptr;
  }
};

struct FmCase {
  const char* text;
  const char* name, *label, *color, *shape, *body;
  bool created = false;
};

TEST_F(Agents, FrontMatterGrammar) {
  std::vector<FmCase> cases = {
      {"---\nname: rev\nlabel: \"리뷰어\"\ndeskcolor: \"#A1b2C3\"\nshape: cat\n---\n\n\nbody", "rev", "리뷰어", "#A1b2C3", "cat", "body"},
      {"---\nname: x\nlabel: y\nbody without closing", "case", "", "", "default",
       "---\nname: x\nlabel: y\nbody without closing"},
      {"---\nname: \"quoted\"\nlabel: 'single'\n---\nb", "\"quoted\"", "single", "", "default", "b"},
      {"---\ndeskcolor:\ncolor: '#123456'\n---\n", "case", "", "#123456", "default", ""},
      {"---\nshape: dragon\nconsole_created: Yes\n---\nb", "case", "", "", "dragon", "b", true},
      {"---\nlabel: first\nlabel: second\nname:\nno colon line\n---\nb", "", "second", "", "default", "b"},
      {"---\ndescription: a: b: c\nconsole_created: no\n---\n---\nrest", "case", "", "", "default", "---\nrest"},
      {"no front matter\n---\nat all", "case", "", "", "default", "no front matter\n---\nat all"},
      {"----\nname: glued\n---\nb", "glued", "", "", "default", "b"},
  };
  for (auto& c : cases) {
    put(own() / "case.md", c.text);
    json a = parse_agent((own() / "case.md").string());
    SCOPED_TRACE(c.text);
    EXPECT_EQ(a["file"], "case");
    EXPECT_EQ(a["name"], c.name);
    EXPECT_EQ(a["label"], c.label);
    EXPECT_EQ(a["color"], c.color);
    EXPECT_EQ(a["shape"], c.shape);
    EXPECT_EQ(a["body"], c.body);
    EXPECT_EQ(a["console_created"], c.created);
    EXPECT_EQ(a["raw"], c.text);
  }
  put(own() / "case.md", "---\ndescription: a: b: c\n---\n");
  EXPECT_EQ(parse_agent((own() / "case.md").string())["description"], "a: b: c");
  put(own() / "bad.md", "---\nname: \xff\xfe\n---\n");
  EXPECT_THROW(parse_agent((own() / "bad.md").string()), std::exception);
  EXPECT_THROW(parse_agent((own() / "missing.md").string()), std::exception);
}

TEST_F(Agents, FoldersListsAndPlaces) {
  put(global() / "alpha.md", "---\nlabel: 알파\n---\nglobal alpha");
  put(global() / "same.md", "---\nlabel: 글로벌\n---\nglobal same");
  put(global() / "unloaded.md", "---\nlabel: 안 불러옴\n---\nx");
  put(project("p2") / "proj.md", "---\nlabel: 프로젝트\n---\np");
  put(project("p1") / "proj.md", "---\nlabel: 먼저 프로젝트\n---\np");
  put(own() / "same.md", "---\nlabel: 로컬\n---\nlocal same");
  put(own() / "local.md", "local only");
  put(own() / "notes.txt", "not an agent");
  put(own() / "broken.md", "\xff\xfe");
  fs::create_directories(env.work() / "projects" / "p3");  // no agent folder
  share_agent("alpha", true);
  share_agent("same", true);
  share_agent("proj", true);

  auto dirs = _agent_dirs();
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs[0], global().string());
  EXPECT_EQ(dirs[1], project("p1").string());
  EXPECT_EQ(dirs[2], project("p2").string());
  EXPECT_EQ(dirs[3], own().string());

  json list = list_agents();
  EXPECT_EQ(files(list), (std::vector<std::string>{"alpha", "same", "proj", "local"}));
  EXPECT_EQ((*find(list, "same"))["label"], "로컬");
  EXPECT_EQ((*find(list, "same"))["external"], false);
  EXPECT_EQ((*find(list, "alpha"))["external"], true);
  EXPECT_EQ((*find(list, "alpha"))["shared"], true);
  EXPECT_EQ((*find(list, "proj"))["label"], "프로젝트");  // p2 comes after p1
  EXPECT_EQ((*find(list, "local"))["shared"], false);

  json outside = list_global_agents();
  EXPECT_EQ(files(outside), (std::vector<std::string>{"alpha", "same", "unloaded", "proj"}));
  EXPECT_EQ((*find(outside, "unloaded"))["loaded"], false);
  EXPECT_EQ((*find(outside, "same"))["label"], "글로벌");
  EXPECT_EQ((*find(outside, "proj"))["label"], "먼저 프로젝트");

  hide_agent("local", true);
  hide_agent("alpha", true);
  hide_agent("ghost", true);
  EXPECT_EQ(files(list_agents()), (std::vector<std::string>{"same", "proj"}));
  EXPECT_TRUE(find(list_global_agents(), "alpha"));  // hidden ones stay loadable
  EXPECT_EQ(list_hidden_agents(), json::parse(R"([{"file":"alpha","label":"알파"},{"file":"local","label":"local"},
                                                  {"file":"ghost","label":"ghost"}])"));
}

TEST_F(Agents, WorkingFolderAtHomeOwnsTheGlobalAgents) {
  put(global() / "mine.md", "x");
  set_workdir(env.home().string());
  json list = list_agents();
  ASSERT_EQ(files(list), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(list[0]["external"], false);
  EXPECT_EQ(list_global_agents(), json::array());
}

TEST_F(Agents, ShareAndHideLists) {
  fs::path shared = env.work() / ".claude" / "shared_agents.json";
  EXPECT_EQ(share_agent("  ", true), json({{"error", "slug 필요"}}));
  EXPECT_EQ(hide_agent("", true), json({{"ok", false}, {"error", "slug required"}}));
  put(shared, R"(["b", "a", "b", 7, "분석"])");
  EXPECT_EQ(share_agent(" a ", true)["shared"], json::parse(R"(["b","a","7","분석"])"));
  EXPECT_EQ(share_agent("b", false), json::parse(R"({"ok":true,"shared":["a","7","분석"]})"));
  EXPECT_EQ(slurp(shared), R"(["a","7","분석"])");
  put(shared, "{\"not\": \"a list\"}");
  EXPECT_TRUE(read_shared_agents().empty());
  put(shared, "not json");
  EXPECT_EQ(share_agent("x", true)["shared"], json::array({"x"}));

  // Many clicks at once: none is lost.
  std::vector<std::thread> ts;
  for (int i = 0; i < 24; ++i) ts.emplace_back([i] { hide_agent("h" + std::to_string(i), true); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(read_hidden_agents().size(), 24u);
}

TEST_F(Agents, MainAgentSettings) {
  EXPECT_EQ(_main_agent_cfg(), json({{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}));
  std::string long_label(50, 'L');
  json r = save_main_agent({{"label", "  " + long_label + "  "}, {"color", "#ABCDEF"}, {"shape", " robot "}});
  EXPECT_EQ(r["main_agent"], json({{"label", std::string(40, 'L')}, {"color", "#ABCDEF"}, {"shape", "robot"}}));
  EXPECT_EQ(_main_agent_cfg(), r["main_agent"]);
  r = save_main_agent({{"label", " "}, {"color", "red"}, {"shape", "dragon"}});
  EXPECT_EQ(r, json::parse(R"j({"ok":true,"main_agent":{"label":"공용 (모델 직접)","color":"#d97757","shape":"default"}})j"));
  // A stored value that went bad by hand falls back per field.
  settings_update([](json& rec) { rec["main_agent"] = {{"label", "내 책상"}, {"color", "#12345"}, {"shape", "cat"}}; });
  EXPECT_EQ(_main_agent_cfg(), json({{"label", "내 책상"}, {"color", "#d97757"}, {"shape", "cat"}}));
}

TEST_F(Agents, PatchFrontMatter) {
  struct Case {
    std::string raw;
    FrontMatterUpdates up;
    std::string want;
  };
  std::vector<Case> cases = {
      {"---\nname: a\n---\nbody", {}, "---\nname: a\n---\nbody"},
      {"\n\nplain body", {{"label", "\"L\""}, {"shape", "cat"}}, "---\nlabel: \"L\"\nshape: cat\n---\n\nplain body"},
      {"---\nname: a\nLabel: keep\nlabel : old\n  label: indented\nx-y_z: 1\n---\n\nbody\nlabel: in body",
       {{"label", "\"new\""}, {"x-y_z", "2"}, {"deskcolor", "\"#000000\""}},
       "---\nname: a\nLabel: keep\nlabel: \"new\"\n  label: indented\nx-y_z: 2\ndeskcolor: \"#000000\"\n---\n\nbody\nlabel: in body"},
      {"---\nname: a\nno closing", {{"name", "b"}}, "---\nname: a\nno closing"},
      {"---\n\nname: a\n\n---\nb", {{"name", "b"}}, "---\nname: b\n---\nb"},
      {"---\n---\nb", {{"name", "b"}}, "---\nname: b\n---\nb"},
  };
  for (auto& c : cases) EXPECT_EQ(_patch_frontmatter(c.raw, c.up), c.want) << c.raw;
}

TEST_F(Agents, SaveKeepsABackupAndPatchesOnlyValidFields) {
  put(global() / "rev.md", "global version");
  put(own() / "rev.md", "---\nname: rev\nshape: cat\n---\nold body");
  EXPECT_TRUE(save_agent("rev", "---\nname: rev\nshape: cat\n---\nnew body", " 새 \"리뷰\" 담당 ", "#00ff00", "dragon"));
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nname: rev\nshape: cat\nlabel: \"새 리뷰 담당\"\ndeskcolor: \"#00ff00\"\n---\nnew body");
  EXPECT_EQ(slurp(own() / "rev.md.bak"), "---\nname: rev\nshape: cat\n---\nold body");
  EXPECT_EQ(slurp(global() / "rev.md"), "global version");

  EXPECT_TRUE(save_agent("rev", "just text", "표시", "nope", "penguin"));
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nlabel: \"표시\"\nshape: penguin\n---\n\njust text");
  EXPECT_TRUE(save_agent("rev", "---\nname: rev\nunclosed", "표시", "#000000", "cat"));
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nname: rev\nunclosed");

  // Only the global folder holds it: that file is saved, hidden or not.
  hide_agent("lone", true);
  put(global() / "lone.md", "g");
  EXPECT_TRUE(save_agent("lone", "g2", "", "", ""));
  EXPECT_EQ(slurp(global() / "lone.md"), "g2");
  EXPECT_EQ(slurp(global() / "lone.md.bak"), "g");

  for (const char* bad : {"", "../rev", "a/b", "a\\b", "missing"}) EXPECT_FALSE(save_agent(bad, "text", "", "", "")) << bad;
  EXPECT_FALSE(save_agent("rev", "  \n ", "", "", ""));
}

TEST_F(Agents, DeleteIsSoftAndOnlyInTheOwnFolder) {
  put(own() / "gone.md", "bye");
  put(own() / "gone.md.deleted", "older");
  put(global() / "glob.md", "stays");
  EXPECT_TRUE(delete_agent("gone"));
  EXPECT_FALSE(fs::exists(own() / "gone.md"));
  EXPECT_EQ(slurp(own() / "gone.md.deleted"), "bye");
  EXPECT_FALSE(delete_agent("gone"));
  EXPECT_FALSE(delete_agent("glob"));
  EXPECT_TRUE(fs::exists(global() / "glob.md"));
  EXPECT_FALSE(delete_agent("../agents/gone"));
  EXPECT_TRUE(list_agents().empty());
}

const std::string MEM_HEAD = "[STEP 0 - 회상] 작업 시작 전, 아래 경로에서 자신의 학습 내역을 읽어라 (파일이 없으면 스킵):\n";

std::string wrapped(const std::string& home, const std::string& key, const std::string& body) {
  std::string mem = home + "/.claude/agent_memory/" + key;
  return MEM_HEAD + "  " + mem + "/golden.md  — 반복 검증된 핵심 교훈\n  " + mem + "/journal.md — 최근 작업 기록\n\n" + body +
         "\n\n[마지막 STEP - 기록] 작업 완료 후, 이번 작업에서 배운 핵심·주의사항이 있으면 " + mem +
         "/journal.md 에 날짜와 한 줄 요약으로 추가하라 (파일이 없으면 새로 생성).";
}

TEST_F(Agents, Roster) {
  EXPECT_TRUE(_agents_args().empty());
  put(own() / "b-inherit.md", "---\nname: zeta\nmodel: InHerit\ndescription: 리뷰할 때\ntools: Read\n---\nbody z");
  put(own() / "a-empty.md", "---\nname:  \nlabel: 라벨만\nmodel:\n---\nbody a");
  put(own() / "c-fable.md", "---\nmodel: fable\n---\n이미 journal.md 를 씀");
  put(own() / "d-custom.md", "---\nname: zeta\nmodel: my-model\n---\nlater zeta");
  put(own() / "e-quoted.md", "---\nname: \"q\"\n---\nx");
  auto roster = _agents_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : roster.items()) keys.push_back(k);
  // "zeta" keeps its first place; the file with an empty name goes by its slug.
  EXPECT_EQ(keys, (std::vector<std::string>{"a-empty", "zeta", "c-fable", "\"q\""}));
  std::string home = env.home().string();
  EXPECT_EQ(roster["a-empty"].dump(), nlohmann::ordered_json({{"description", "라벨만"}, {"prompt", wrapped(home, "a-empty", "body a")}}).dump());
  EXPECT_EQ(roster["zeta"].dump(), nlohmann::ordered_json({{"description", "zeta"}, {"prompt", wrapped(home, "zeta", "later zeta")},
                                                           {"model", "my-model"}}).dump());
  EXPECT_EQ(roster["c-fable"].dump(), nlohmann::ordered_json({{"description", "c-fable"}, {"prompt", "이미 journal.md 를 씀"},
                                                              {"model", "claude-fable-5"}}).dump());
  auto args = _agents_args();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--agents");
  EXPECT_EQ(args[1], roster.dump(-1, ' ', false));
  EXPECT_NE(args[1].find("라벨만"), std::string::npos);  // not escaped
  for (const char* marker : {"회상", "STEP 0", "[기록]", "golden.md", "agent_memory"}) {
    put(own() / "a-empty.md", std::string("---\n---\n앞 ") + marker + " 뒤");
    EXPECT_EQ(_agents_json()["a-empty"]["prompt"], std::string("앞 ") + marker + " 뒤");
  }
}

class AgentRuns : public Agents {
 protected:
  void SetUp() override { ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1); }
  void TearDown() override { ::unsetenv("FAKE_CLAUDE_LOG"); }
  std::vector<std::string> argv_of(long long id) {
    std::vector<std::string> out;
    json run = test::fake_log_for(log_, id);
    for (auto& a : run["argv"]) out.push_back(a);
    return out;
  }
  std::string log_ = (env.root() / "fake.log").string();
};

TEST_F(AgentRuns, CardRunsCarryTheRosterLast) {
  long long plain = env.add_card({{"status", "running"}, {"model", "haiku"}});
  run_card(plain);
  auto argv = argv_of(plain);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--agents"), 0);
  EXPECT_EQ(argv[argv.size() - 2], "--model");
  EXPECT_EQ(env.card(plain)["status"], "done");

  put(own() / "rev.md", "---\nname: reviewer\ndescription: 검토\n---\n검토하라");
  put(global() / "hidden-one.md", "not loaded");
  long long agent = env.add_card({{"status", "running"}, {"agent", "reviewer"}});
  run_card(agent);
  argv = argv_of(agent);
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[argv.size() - 4], "--agent");
  EXPECT_EQ(argv[argv.size() - 3], "reviewer");
  EXPECT_EQ(argv[argv.size() - 2], "--agents");
  json roster = json::parse(argv.back());
  EXPECT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster["reviewer"]["description"], "검토");
  EXPECT_EQ(env.card(agent)["status"], "done");  // the stand-in accepted the roster and the agent

  // A roster too long for one argument goes by file.
  for (int i = 0; i < 30; ++i) put(own() / ("big-" + std::to_string(i) + ".md"), "---\n---\n" + std::string(4000, 'x'));
  long long big = env.add_card({{"status", "running"}, {"agent", "reviewer"}});
  run_card(big);
  argv = argv_of(big);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--agents");
  auto text = read_file(argv.back());
  ASSERT_TRUE(text) << argv.back();
  EXPECT_EQ(*text, _agents_json().dump(-1, ' ', false));
  EXPECT_EQ(_agents_args(), (std::vector<std::string>{"--agents", argv.back()}));
  EXPECT_EQ(env.card(big)["status"], "done");
}

}  // namespace
