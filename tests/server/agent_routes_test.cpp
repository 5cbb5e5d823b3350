// Agent routes through the real server: matching order, answers and status codes, the
// streamed synchronous forms and the card forms.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/agent_authoring.h"

namespace quillory {
namespace {

using test::put;
using test::slurp;

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios_.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    test::wait_until([] { return agent_threads_running() == 0; }, 30);
    for (const char* v : {"FAKE_CLAUDE_SCENARIOS", "FAKE_CLAUDE_LOG"}) ::unsetenv(v);
  }
  std::string answer(const std::string& name, const std::string& reply) {
    test::write_scenario(scenarios_, {{"reply", reply}}, name + ".json");
    return "[[fake:" + name + "]]";
  }
  // A streamed answer: its content type and its last line as JSON.
  std::pair<std::string, json> streamed(const std::string& path, const json& body) {
    test::Reply r = api.server().post(path, body);
    auto lines = split(r.body, '\n');
    std::string last;
    for (auto& l : lines)
      if (!trim(l).empty()) last = l;
    return {r.header("Content-Type"), parse_json_or(last, json("<none>"))};
  }
  fs::path own() const { return env.work() / ".claude" / "agents"; }

  test::TestEnv env;
  test::Api api;
  fs::path scenarios_ = env.root() / "scenarios";
  std::string log_ = (env.root() / "fake.log").string();
};

TEST_F(AgentRoutes, ListsAndTheMatchingOrder) {
  for (const char* slug : {"share", "hide", "create"}) put(own() / (std::string(slug) + ".md"), "an agent with a route's name");
  put(env.home() / ".claude" / "agents" / "outside.md", "---\nlabel: 밖\n---\nx");

  auto r = api.post("/api/agents/share", {{"slug", "outside"}, {"on", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"shared":["outside"]})"));
  r = api.post("/api/agents/hide", {{"slug", "create"}, {"on", 1}});
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"hidden":["create"]})"));
  r = api.post("/api/agents/hide", {{"slug", "create"}});  // "on" missing: off
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"hidden":[]})"));
  EXPECT_EQ(api.post("/api/agents/share", {{"slug", " "}}).body, json({{"error", "slug 필요"}}));
  auto [type, line] = streamed("/api/agents/create", {{"name", ""}});
  EXPECT_EQ(type, "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(line, json({{"error", "이름과 역할을 모두 입력하세요."}}));
  for (const char* slug : {"share", "hide", "create"})
    EXPECT_EQ(slurp(own() / (std::string(slug) + ".md")), "an agent with a route's name") << slug;

  api.post("/api/agents/hide", {{"slug", "hide"}, {"on", true}});
  json list = api.get("/api/agents").body;
  std::vector<std::string> files;
  for (auto& a : list) files.push_back(a["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"outside", "create", "share"}));
  json outside = api.get("/api/agents/global").body;
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0]["loaded"], true);
  EXPECT_EQ(api.get("/api/agents/hidden").body, json::parse(R"([{"file":"hide","label":"hide"}])"));
}

TEST_F(AgentRoutes, SaveAndDelete) {
  put(own() / "분석.md", "---\nname: 분석\n---\nold");
  auto r = api.post("/api/agents/%EB%B6%84%EC%84%9D", {{"raw", "---\nname: 분석\n---\nnew"}, {"label", "분석 담당"}, {"shape", "dog"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"ok", true}}));
  EXPECT_EQ(slurp(own() / "분석.md"), "---\nname: 분석\nlabel: \"분석 담당\"\nshape: dog\n---\nnew");
  EXPECT_EQ(slurp(own() / "분석.md.bak"), "---\nname: 분석\n---\nold");
  for (const char* bad : {"/api/agents/%2E%2E%2F%EB%B6%84%EC%84%9D", "/api/agents/missing", "/api/agents/"}) {
    r = api.post(bad, {{"raw", "x"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, json({{"ok", false}})) << bad;
  }
  EXPECT_EQ(api.post("/api/agents/%EB%B6%84%EC%84%9D", json::object()).status, 400);  // raw defaults to empty

  r = api.post("/api/agents/%EB%B6%84%EC%84%9D/delete");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(own() / "분석.md.deleted"));
  r = api.post("/api/agents/%EB%B6%84%EC%84%9D/delete");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"ok", false}}));
}

TEST_F(AgentRoutes, MainAgentReachesTheConfig) {
  auto r = api.post("/api/main-agent", {{"label", "총괄"}, {"color", "#000000"}, {"shape", "penguin"}});
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"main_agent":{"label":"총괄","color":"#000000","shape":"penguin"}})"));
  EXPECT_EQ(api.get("/api/config").body["main_agent"], r.body["main_agent"]);
  api.post_raw("/api/main-agent", "not json");
  EXPECT_EQ(api.get("/api/config").body["main_agent"]["label"], "공용 (모델 직접)");
}

TEST_F(AgentRoutes, StreamedCreateAndRefine) {
  std::string md = answer("md", "---\ndescription: 보고서를 쓸 때\n---\n# 보고서 작성자");
  auto [type, line] = streamed("/api/agents/create", {{"name", "Report Writer"}, {"role", "보고서 " + md}, {"shape", "robot"}});
  EXPECT_EQ(type, "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(line, json::parse(R"({"ok":true,"file":"report-writer","label":"Report Writer","scope":"folder"})"));
  EXPECT_NE(slurp(own() / "report-writer.md").find("description: 보고서를 쓸 때\n"), std::string::npos);

  std::string refined = answer("refined", "---\nname: x\n---\n# 더 나은 작성자");
  auto [t2, l2] = streamed("/api/agents/report-writer/refine", {{"instruction", "더 낫게 " + refined}});
  EXPECT_EQ(l2, json({{"ok", true}, {"raw", "---\nname: report-writer\nconsole_created: true\n---\n# 더 나은 작성자"}}));
  auto [t3, l3] = streamed("/api/agents/..%2Fx/refine", {{"instruction", "y"}});
  EXPECT_EQ(l3, json({{"error", "잘못된 경로"}}));
}

TEST_F(AgentRoutes, CardForms) {
  std::string md = answer("md2", "---\ndescription: d\n---\nbody");
  auto r = api.post("/api/cards/agent_create", {{"name", "Card Agent"}, {"role", md}, {"scope", "global"}});
  EXPECT_EQ(r.status, 200);
  long long id = r.body["card_id"];
  // The board shows it while it runs and after.
  test::wait_until([&] { return env.card(id)["status"] == "done"; }, 30);
  bool listed = false;
  for (auto& c : api.get("/api/cards").body) listed = listed || c["id"] == id;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(is_file(env.home() / ".claude" / "agents" / "card-agent.md"));
  EXPECT_EQ(api.get("/api/agents").body[0]["file"], "card-agent");

  put(own() / "rev.md", "---\nname: rev\n---\nold");
  std::string proposal = answer("proposal", "---\nname: rev\n---\nnew");
  r = api.post("/api/cards/agent_refine", {{"file", "rev"}, {"instruction", "고쳐 " + proposal}});
  long long rid = r.body["card_id"];
  test::wait_until([&] { return env.card(rid)["status"] == "review"; }, 30);
  // Only a number names a card: a digit text and an out-of-range number count as 0.
  for (json bad : {json("abc"), json(std::to_string(rid)), json(1e300)})
    EXPECT_EQ(api.post("/api/cards/agent_apply", {{"card_id", bad}}).body, json({{"error", "카드를 찾을 수 없습니다."}}))
        << bad;
  EXPECT_EQ(api.post("/api/cards/agent_apply", {{"card_id", id}}).body, json({{"error", "에이전트 수정 카드가 아닙니다."}}));
  EXPECT_EQ(api.post("/api/cards/agent_apply", {{"card_id", rid}}).body, json({{"ok", true}, {"file", "rev"}}));
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nname: rev\nconsole_created: true\n---\nnew");
  EXPECT_EQ(api.post("/api/cards/agent_refine", {{"file", "rev"}}).body, json({{"error", "바꾸고 싶은 점을 적어 주세요."}}));
}

TEST_F(AgentRoutes, LearnAnswersAtOnce) {
  auto r = api.post("/api/learn", {{"prompt", "배운 것을 기록해"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([&] { return !test::fake_log_lines(log_).empty(); }, 30));
  auto run = test::fake_log_lines(log_)[0];
  EXPECT_EQ(run["prompt"], "배운 것을 기록해");
  std::vector<std::string> argv = run["argv"];
  EXPECT_EQ(argv[5], "sonnet");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "bypassPermissions"), argv.end());
}

}  // namespace
}  // namespace quillory
