// Agent authoring with the stand-in CLI's one-shot answers: slugs, new files, refines, the
// card forms and their approval, and the learn run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/board_db.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "workspace/agent_authoring.h"
#include "workspace/agents.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

using test::slurp;

const std::string GOOD_MD =
    "---\nname: whatever-the-model-says\nlabel: \"모델 라벨\"\ndescription: \"데이터를 분석할 때 부른다\"\ntools: Read, Grep\n"
    "model: opus\nconsole_created: false\n---\n\n# 분석가\n\n## 책임\n- 수치 분석";

class Authoring : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios_.c_str(), 1);
    test::write_scenario(scenarios_, {{"steps", json::array({{{"hang", true}}})}}, "hang.json");
  }
  void TearDown() override {
    test::wait_until([] { return agent_threads_running() == 0; }, 30);
    set_one_shot_timeout_for_tests(0);
    for (const char* v : {"FAKE_CLAUDE_LOG", "FAKE_CLAUDE_SCENARIOS", "IS_SANDBOX"}) ::unsetenv(v);
  }
  // A scenario the prompt selects with its marker; the stand-in answers `reply`.
  std::string answer(const std::string& name, const std::string& reply) {
    test::write_scenario(scenarios_, {{"reply", reply}}, name + ".json");
    return "[[fake:" + name + "]]";
  }
  std::string answer_scenario(const std::string& name, const json& sc) {
    test::write_scenario(scenarios_, sc, name + ".json");
    return "[[fake:" + name + "]]";
  }
  std::vector<json> runs() { return test::fake_log_lines(log_); }
  json wait_card(long long id) {
    test::wait_until([&] { return env.card(id)["status"] != "running"; }, 30);
    return env.card(id);
  }
  fs::path own() const { return env.work() / ".claude" / "agents"; }
  fs::path global() const { return env.home() / ".claude" / "agents"; }

  test::TestEnv env;
  std::string log_ = (env.root() / "fake.log").string();
  fs::path scenarios_ = env.root() / "scenarios";
};

TEST_F(Authoring, Slugs) {
  struct Case {
    const char* name;
    const char* want;
  };
  for (auto c : std::vector<Case>{{"데이터 분석가", "agent"}, {"Data Analyst 2", "data-analyst"}, {"  --Hello__World!!  ", "hello-world"},
                                  {"R2D2", "r-d"}, {"", "agent"}})
    EXPECT_EQ(_agent_slug(c.name).value_or("<none>"), c.want) << c.name;
  put(own() / "data-analyst.md", "x");
  put(own() / "data-analyst-b.md.deleted", "soft-deleted");
  EXPECT_EQ(_agent_slug("Data Analyst 2").value_or(""), "data-analyst-a");
  put(own() / "data-analyst-a.md", "x");
  EXPECT_EQ(_agent_slug("data analyst").value_or(""), "data-analyst-b");
  for (char s = 'a'; s <= 'z'; ++s) put(own() / (std::string("data-analyst-") + s + ".md"), "x");
  EXPECT_FALSE(_agent_slug("Data Analyst"));
  EXPECT_EQ(create_agent({{"name", "Data Analyst"}, {"role", "r"}}), json({{"error", "같은 이름의 에이전트가 너무 많습니다."}}));
}

TEST_F(Authoring, CreateFromAFencedReply) {
  put(own() / "code-reviewer.md", "STYLE EXAMPLE TEXT");
  std::string marker = answer("fenced", "```markdown\n" + GOOD_MD + "\n```  \n");
  json r = create_agent({{"name", " 데이터 분석가 "}, {"role", "숫자를 본다 " + marker + "\n둘째 줄"}, {"model", "opus"},
                         {"color", "#1A2b3C"}, {"shape", "slime"}});
  EXPECT_EQ(r, json({{"ok", true}, {"file", "agent"}, {"label", "데이터 분석가"}, {"scope", "folder"}}));
  EXPECT_EQ(slurp(own() / "agent.md"),
            "---\nname: agent\nlabel: \"데이터 분석가\"\ndescription: 데이터를 분석할 때 부른다\ntools: Read, Grep\nmodel: opus\n"
            "deskcolor: \"#1A2b3C\"\nshape: slime\nconsole_created: true\n---\n\n# 분석가\n\n## 책임\n- 수치 분석\n");
  auto log = runs();
  ASSERT_EQ(log.size(), 1u);
  std::vector<std::string> argv = log[0]["argv"];
  EXPECT_EQ(argv[0], "-p");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--output-format", "json", "--model", "sonnet"}));
  std::string prompt = log[0]["prompt"];
  EXPECT_EQ(prompt.rfind("다음 입력을 바탕으로 Claude Code 서브에이전트 정의 마크다운을 작성하라.\n", 0), 0u);
  EXPECT_NE(prompt.find("\n\n[이름] 데이터 분석가\n[모델] opus\n[역할 설명]\n숫자를 본다 " + marker +
                        "\n둘째 줄\n\n[스타일 참고 — 기존 에이전트 예시]\nSTYLE EXAMPLE TEXT"),
            std::string::npos);
  EXPECT_EQ(log[0]["cwd"], env.work().string());
}

TEST_F(Authoring, CreateWithoutAUsableReplyStillWritesTheRole) {
  std::string role = "첫 줄   설명\t입니다\n둘째 줄은 본문에만";
  // The CLI is missing.
  std::string bin = CLAUDE_BIN();
  set_claude_bin((env.root() / "no-such-claude").string());
  json r = create_agent({{"name", "Writer"}, {"role", role}, {"color", "red"}, {"shape", "dragon"}, {"model", "gpt"}});
  EXPECT_EQ(r["file"], "writer");
  EXPECT_EQ(slurp(own() / "writer.md"),
            "---\nname: writer\nlabel: \"Writer\"\ndescription: 첫 줄 설명 입니다\nmodel: sonnet\ndeskcolor: \"#7a8290\"\n"
            "console_created: true\n---\n\n" + role + "\n");
  // The CLI hangs past the time limit.
  set_claude_bin(bin);
  set_one_shot_timeout_for_tests(0.5);
  r = create_agent({{"name", "Writer"}, {"role", "느린 역할 [[fake:hang]]"}});
  EXPECT_EQ(r["file"], "writer-a");
  EXPECT_NE(slurp(own() / "writer-a.md").find("description: 느린 역할 [[fake:hang]]\n"), std::string::npos);
  EXPECT_EQ(create_agent({{"name", " "}, {"role", "x"}}), json({{"error", "이름과 역할을 모두 입력하세요."}}));
  EXPECT_EQ(create_agent({{"name", "x"}, {"role", "\n"}}), json({{"error", "이름과 역할을 모두 입력하세요."}}));
}

TEST_F(Authoring, GlobalScope) {
  std::string marker = answer("g", GOOD_MD);
  put(global() / "helper.md", "already there");
  EXPECT_EQ(create_agent({{"name", "Helper"}, {"role", "r " + marker}, {"scope", "global"}}),
            json({{"error", "같은 이름의 에이전트가 이미 있습니다."}}));
  EXPECT_EQ(slurp(global() / "helper.md"), "already there");
  json r = create_agent({{"name", "Planner"}, {"role", "r " + marker}, {"scope", "global"}});
  EXPECT_EQ(r["scope"], "global");
  EXPECT_TRUE(is_file(global() / "planner.md"));
  EXPECT_EQ(read_shared_agents(), std::vector<std::string>{"planner"});
  json list = list_agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["external"], true);
}

TEST_F(Authoring, ConcurrentCreationsNeverShareASlug) {
  std::string marker = answer_scenario("slowmd", {{"steps", json::array({{{"sleep", 0.3}}})}, {"reply", GOOD_MD}});
  std::vector<json> results(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { results[i] = create_agent({{"name", "Twin"}, {"role", "r " + marker}}); });
  for (auto& t : ts) t.join();
  std::set<std::string> slugs;
  for (auto& r : results) slugs.insert(r.value("file", "?"));
  EXPECT_EQ(slugs, (std::set<std::string>{"twin", "twin-a", "twin-b", "twin-c"}));
}

TEST_F(Authoring, CreateCardAcceptsASentenceBeforeTheMarkdown) {
  std::string marker = answer("sentence", "네, 작성했습니다.\n---\nname: nope\ndescription: 일정 정리\n---\n본문");
  json r = create_agent_card({{"name", "일정 도우미"}, {"role", "일정 " + marker}, {"color", "#abcdef"}, {"shape", "cat"}});
  ASSERT_TRUE(r["ok"].get<bool>());
  long long id = r["card_id"];
  json card = wait_card(id);
  EXPECT_EQ(card["title"], "에이전트 생성: 일정 도우미");
  EXPECT_EQ(card["prompt"], "새 에이전트 '일정 도우미' 생성 중…");
  EXPECT_EQ(card["model"], "sonnet");
  EXPECT_EQ(card["status"], "done");
  EXPECT_EQ(card["result"], "에이전트 '일정 도우미' 생성 완료 → " + (own() / "agent.md").string());
  EXPECT_EQ(slurp(own() / "agent.md"),
            "---\nname: agent\ndescription: 일정 정리\nlabel: \"일정 도우미\"\nmodel: sonnet\ndeskcolor: \"#abcdef\"\n"
            "console_created: true\nshape: cat\n---\n본문");
  std::string prompt = runs()[0]["prompt"];
  EXPECT_EQ(prompt.rfind("OUTPUT MUST START WITH --- ON THE VERY FIRST CHARACTER.", 0), 0u);
  EXPECT_NE(prompt.find("  name: agent\n  label: \"일정 도우미\"\n"), std::string::npos);
  EXPECT_NE(prompt.find("[스타일 참고 — 기존 에이전트 예시]\n(예시 없음)\n\n규칙:"), std::string::npos);

  std::string bad = answer("prose", "죄송하지만 만들 수 없습니다.");
  id = create_agent_card({{"name", "Second"}, {"role", bad}})["card_id"];
  card = wait_card(id);
  EXPECT_EQ(card["status"], "error");
  EXPECT_EQ(card["result"], "에이전트 생성 실패 — 유효한 마크다운 형식이 아닙니다(--- 시작 필요).");
  EXPECT_FALSE(fs::exists(own() / "second.md"));

  std::string fails = answer_scenario("fails", {{"steps", json::array({{{"stderr", "boom: overloaded"}}, {{"exit", 2}}})}});
  id = create_agent_card({{"name", "Third"}, {"role", fails}})["card_id"];
  EXPECT_EQ(wait_card(id)["result"], "에이전트 생성 실패 — boom: overloaded");
}

TEST_F(Authoring, SynchronousRefine) {
  put(own() / "rev.md", "---\nname: rev\nlabel: 리뷰\n---\n옛 본문");
  std::string fenced = answer("refined", "```md\n---\nname: renamed\nlabel: 리뷰\n---\n새 본문\n```");
  std::string instr = std::string("더 엄격하게\0", 17) + fenced;
  json r = refine_agent("rev", instr, "opus");
  EXPECT_EQ(r, json({{"ok", true}, {"raw", "---\nname: rev\nlabel: 리뷰\nconsole_created: true\n---\n새 본문"}}));
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nname: rev\nlabel: 리뷰\n---\n옛 본문");  // nothing written
  auto log = runs();
  ASSERT_EQ(log.size(), 1u);
  std::string prompt = log[0]["prompt"];
  EXPECT_EQ(prompt.find('\0'), std::string::npos);
  EXPECT_NE(prompt.find("[현재 정의]\n---\nname: rev\nlabel: 리뷰\n---\n옛 본문\n\n[수정 요청]\n더 엄격하게" + fenced), std::string::npos);
  EXPECT_EQ(log[0]["argv"][5], "opus");

  std::string sentence = answer("sentence2", "수정했습니다.\n---\nname: rev\n---\nx");
  EXPECT_EQ(refine_agent("rev", sentence), json({{"error", "AI가 올바른 형식을 만들지 못했습니다. 다시 시도해 주세요."}}));
  std::string fails = answer_scenario("fails2", {{"steps", json::array({{{"stderr", "  rate limit  "}}, {{"exit", 1}}})}});
  EXPECT_EQ(refine_agent("rev", fails), json({{"error", "AI 수정 실패 — rate limit"}}));
  std::string empty = answer("empty", "");
  EXPECT_EQ(refine_agent("rev", empty), json({{"error", "AI 수정 실패(시간 초과 또는 오류). 다시 시도해 주세요."}}));
  std::string garbage = answer_scenario("garbage", {{"steps", json::array({{{"raw", "not json"}}})}, {"exit", 0}});
  std::string detail = refine_agent("rev", garbage)["error"];
  EXPECT_EQ(detail.rfind("AI 수정 실패 — JSON 파싱 실패: ", 0), 0u) << detail;
  set_one_shot_timeout_for_tests(0.5);
  EXPECT_EQ(refine_agent("rev", "[[fake:hang]]"), json({{"error", "AI 수정 실패 — 시간 초과(150s)"}}));

  EXPECT_EQ(refine_agent("../rev", "x"), json({{"error", "잘못된 경로"}}));
  EXPECT_EQ(refine_agent("rev", "  "), json({{"error", "바꾸고 싶은 점을 적어 주세요."}}));
  EXPECT_EQ(refine_agent("ghost", "x"), json({{"error", "에이전트를 찾을 수 없습니다."}}));
}

TEST_F(Authoring, RefineCardThenApproval) {
  put(global() / "rev.md", "global first");
  put(own() / "rev.md", "---\nname: rev\n---\nold");
  std::string sentence = answer("proposal", "수정안입니다.\n---\nname: other\nconsole_created: no\n---\n새 규칙");
  json r = refine_agent_card("rev", "  규칙 추가 " + sentence + "  ", "fable");
  long long id = r["card_id"];
  json card = wait_card(id);
  EXPECT_EQ(card["title"], "에이전트 수정: rev");
  EXPECT_EQ(card["prompt"], "규칙 추가 " + sentence);
  EXPECT_EQ(card["model"], "fable");
  EXPECT_EQ(card["status"], "review");
  EXPECT_EQ(card["question"], "위 수정안을 에이전트 파일에 저장할까요?");
  EXPECT_EQ(card["result"], "---\nname: rev\nconsole_created: true\n---\n새 규칙");
  EXPECT_EQ(runs()[0]["argv"][5], "claude-fable-5");
  std::string prompt = runs()[0]["prompt"];
  EXPECT_NE(prompt.find("[현재 마크다운]\nglobal first\n\n규칙:"), std::string::npos);  // the first folder's file
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nname: rev\n---\nold");

  // Approval writes the first folder's file, without a backup.
  EXPECT_EQ(apply_agent_refine(id), json({{"ok", true}, {"file", "rev"}}));
  EXPECT_EQ(slurp(global() / "rev.md"), "---\nname: rev\nconsole_created: true\n---\n새 규칙");
  EXPECT_FALSE(fs::exists(global() / "rev.md.bak"));
  EXPECT_EQ(env.card(id)["status"], "review");

  EXPECT_EQ(refine_agent_card("rev", "x", "gpt")["ok"], true);
  test::wait_until([] { return agent_threads_running() == 0; }, 30);
  EXPECT_EQ(refine_agent_card("nope", "x", "sonnet"), json({{"error", "에이전트를 찾을 수 없습니다."}}));
}

TEST_F(Authoring, ApprovalChecks) {
  put(own() / "rev.md", "original");
  struct Case {
    json card;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"title", "다른 카드"}, {"result", "---\nname: x\n---\nb"}}, "에이전트 수정 카드가 아닙니다."},
      {{{"title", "에이전트 수정: ../rev"}, {"result", "---\n---\n"}}, "잘못된 파일 이름"},
      {{{"title", "에이전트 수정: "}, {"result", "---\n---\n"}}, "잘못된 파일 이름"},
      {{{"title", "에이전트 수정: rev"}, {"result", "  \n "}}, "카드 결과가 없습니다."},
      {{{"title", "에이전트 수정: rev"}, {"result", "설명 먼저\n---\nname: rev\n---\nb"}}, "유효한 마크다운 형식이 아닙니다 (--- 시작 필요)."},
      {{{"title", "에이전트 수정: ghost"}, {"result", "---\n---\nb"}}, "에이전트 파일을 찾을 수 없습니다."},
  };
  for (auto& c : cases) {
    json fields = c.card;
    fields["status"] = "review";
    EXPECT_EQ(apply_agent_refine(env.add_card(fields)), json({{"error", c.want}})) << c.card.dump();
  }
  EXPECT_EQ(apply_agent_refine(999999), json({{"error", "카드를 찾을 수 없습니다."}}));
  EXPECT_EQ(slurp(own() / "rev.md"), "original");

  long long id = env.add_card({{"status", "review"}, {"title", "에이전트 수정: rev"},
                               {"result", "```\n---\nlabel: 새\n---\n본문\n```\n@@ASK@@ 저장할까요?"}});
  EXPECT_EQ(apply_agent_refine(id)["ok"], true);
  EXPECT_EQ(slurp(own() / "rev.md"), "---\nlabel: 새\nname: rev\nconsole_created: true\n---\n본문");
}

TEST_F(Authoring, LearnRunHasFullRights) {
  ::setenv("IS_SANDBOX", "1", 1);
  _bg_learn(std::string("기억을 정리해\0", 20), "haiku");
  auto log = runs();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prompt"], "기억을 정리해");
  std::vector<std::string> argv = log[0]["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--output-format", "json", "--model", "haiku", "--permission-mode", "bypassPermissions",
                                      "--add-dir", env.work().string(), "--add-dir", (env.home() / ".claude").string()}));
}

TEST_F(Authoring, SplitMd) {
  auto [keys, body] = _split_md("  ```yaml\n---\ndescription: d\n---\nbody\n```\n ");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"description", "d"}}));
  EXPECT_EQ(body, "body");
  // The synchronous form needs the line feed after the opening fence.
  auto [k2, b2] = _split_md("```---\nname: x\n---\nb");
  EXPECT_TRUE(k2.empty());
  EXPECT_EQ(b2, "```---\nname: x\n---\nb");
}

}  // namespace
