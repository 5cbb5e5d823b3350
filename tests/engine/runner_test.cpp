// The card runner: real board database, real runs of the stand-in CLI, outcomes read back
// from the card row.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "engine/claude_cli.h"
#include "engine/live.h"
#include "engine/runner.h"
#include "core/board_db.h"
#include "core/run_records.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::pid_alive;
using test::wait_until;

// The tests compare these Korean texts whole with EXPECT_EQ, so a changed word or space in the
// runner's wording must be changed here too.
const std::string LOGIN_MSG =
    "🔑 claude 로그인이 만료됐어요 — 401 Invalid authentication credentials.\n카드를 열어 [🔓 다시 로그인]을 누른 뒤 '다시 시도'하세요.";
const std::string USAGE_MSG =
    "🪫 토큰(사용량) 한도 소진으로 멈췄습니다. Usage 탭에서 리셋 시각을 확인하고, 한도가 차오르면 카드를 열어 '이어서 시키기'로 계속하세요.";
const std::string VAULT_Q = "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.";
const std::string APPLY_Q = "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.";
const std::string EMPTY_MSG = "[미완료] 작업이 결과 없이 끝났습니다. 카드를 열어 '이어서 시키기'로 계속하세요.";
// An abort is this heading followed by either the start of standard error, cut at 300 characters
// in the rows below, or the fixed hint in ABORT_NONE when standard error was empty.
const std::string ABORT_HEAD = "[중단] 작업이 비정상 종료됐습니다.\n";
const std::string ABORT_NONE = ABORT_HEAD + "카드를 열어 '이어서 시키기'로 계속하세요.";
const std::string COMPACT_MSG = "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenarios_ = env.root() / "scenarios";
    fs::create_directories(scenarios_);
    log_ = (env.root() / "fake.log").string();
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios_.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    ::setenv("IS_SANDBOX", "1", 1);
  }
  // Environment variables and the busy timeout belong to the whole process and would leak into the
  // next test. This also runs after a failed ASSERT, so the tests that set FAKE_CLAUDE_ANY_RESUME
  // or lower the timeout leave the undoing to it. FAKE_CLAUDE_AUTH is not in the list; the test
  // that sets it unsets it itself.
  void TearDown() override {
    set_db_busy_timeout_ms(15000);
    for (const char* v : {"FAKE_CLAUDE_SCENARIOS", "FAKE_CLAUDE_LOG", "FAKE_CLAUDE_ANY_RESUME", "IS_SANDBOX"})
      ::unsetenv(v);
  }

  // A running card whose prompt selects the named scenario.
  long long running_card(const std::string& name, const json& scenario, json fields = json::object()) {
    // The file name and the marker in the prompt must carry the same name: "done" is written as
    // done.json and chosen by [[fake:done]]. Two scenarios with one name in a test would share the
    // file.
    test::write_scenario(scenarios_, scenario, name + ".json");
    // A test that brings its own prompt has to put the marker in it, as the "big" prompt further
    // down does.
    if (!fields.contains("prompt")) fields["prompt"] = "작업 [[fake:" + name + "]]";
    fields["status"] = "running";
    return env.add_card(fields);
  }
  // Blocks until the run is over, so the row can be read straight after. Tests that look at a card
  // in mid-run call running_card and start run_card on a thread of their own.
  long long run(const std::string& name, const json& scenario, json fields = json::object()) {
    long long id = running_card(name, scenario, std::move(fields));
    run_card(id);
    return id;
  }
  std::vector<json> log_lines() { return test::fake_log_lines(log_); }
  // The result is a null json as long as the card has no log entry, and several tests poll on that
  // to learn that the CLI has really started.
  json log_for(long long card_id) { return test::fake_log_for(log_, card_id); }

  test::TestEnv env;
  fs::path scenarios_;
  std::string log_;
};

json reply(const std::string& text, double cost = 0.01) { return {{"reply", text}, {"cost", cost}}; }
// The "exit" key is left out for the default -1, so an explicit exit code 0 stays distinct from no
// exit code given. The rows ending in exit0 depend on that difference.
json steps(json s, int exit_code = -1) {
  json sc = {{"steps", std::move(s)}};
  if (exit_code >= 0) sc["exit"] = exit_code;
  return sc;
}
json result_step(json fields) { return {{"result", std::move(fields)}}; }

// One case of the outcome table: what the CLI plays back, then what the card row must hold
// afterwards. An empty question is checked as well: it says that the run must not leave one.
struct Row {
  const char* name;
  json scenario;
  std::string status, result, question;
  double cost = -1;  // -1: not checked
};

TEST_F(RunnerTest, OutcomeTable) {
  // 500 characters against a limit of 300: the exit_long_stderr row expects exactly 300 of them
  // after the heading.
  std::string long_err(500, 'e');
  // The phrase begins just past 4000 filler characters, so a search of the first 4000 misses it
  // and the run ends as a plain abort instead of a usage stop.
  std::string far_err = std::string(4000, 'x') + " rate limit";
  // The rows also fix the precedence. A vault block beats an apply block, which beats a question,
  // wherever they stand in the text; a block counts only with its end mark after its start mark. A
  // login failure beats a usage limit. Usage words in a successful reply are ordinary text: only a
  // failed run is read as having hit the limit.
  std::vector<Row> rows = {
      {"done", reply("모두 끝났습니다.", 0.25), "done", "모두 끝났습니다.", "", 0.25},
      {"ask_text", reply("본문\n@@ASK@@  어느 쪽으로 할까요?  "), "review", "본문\n@@ASK@@  어느 쪽으로 할까요?  ",
       "어느 쪽으로 할까요?"},
      {"ask_empty", reply("확인 부탁드려요 @@ASK@@"), "review", "확인 부탁드려요 @@ASK@@", "(확인 요청)"},
      {"ask_last", reply("a @@ASK@@ 첫째 @@ASK@@ 둘째"), "review", "a @@ASK@@ 첫째 @@ASK@@ 둘째", "둘째"},
      {"ask_json", reply("@@ASK@@ [{\"q\":\"형식?\",\"options\":[\"A\",\"B\"]}]"), "review",
       "@@ASK@@ [{\"q\":\"형식?\",\"options\":[\"A\",\"B\"]}]", "[{\"q\":\"형식?\",\"options\":[\"A\",\"B\"]}]"},
      {"vault_over_ask", reply("@@ZEM_VAULT@@ {\"k\":1} @@END_VAULT@@ @@ASK@@ 저장?"), "review",
       "@@ZEM_VAULT@@ {\"k\":1} @@END_VAULT@@ @@ASK@@ 저장?", VAULT_Q},
      {"vault_over_apply", reply("@@ZEM_APPLY@@ x @@END_APPLY@@ @@ZEM_VAULT@@ y @@END_VAULT@@"), "review",
       "@@ZEM_APPLY@@ x @@END_APPLY@@ @@ZEM_VAULT@@ y @@END_VAULT@@", VAULT_Q},
      {"apply_over_ask", reply("@@ASK@@ 할까요? @@ZEM_APPLY@@ mv a b @@END_APPLY@@"), "review",
       "@@ASK@@ 할까요? @@ZEM_APPLY@@ mv a b @@END_APPLY@@", APPLY_Q},
      {"apply_incomplete", reply("@@ZEM_APPLY@@ mv a b"), "done", "@@ZEM_APPLY@@ mv a b", ""},
      {"apply_end_first", reply("@@END_APPLY@@ mv @@ZEM_APPLY@@"), "done", "@@END_APPLY@@ mv @@ZEM_APPLY@@", ""},
      {"vault_incomplete_ask", reply("@@ZEM_VAULT@@ k @@ASK@@ 키?"), "review", "@@ZEM_VAULT@@ k @@ASK@@ 키?", "키?"},
      {"usage_stderr_any_case",
       steps({{{"text", "x"}}, {{"stderr", "API Error: RATE LIMIT reached, Resets At 5pm"}}}, 1), "error", USAGE_MSG,
       ""},
      {"usage_in_reply_success", reply("rate limit 문서를 정리했습니다."), "done", "rate limit 문서를 정리했습니다.", ""},
      {"usage_in_result_error",
       steps({{{"text", "Claude AI usage limit reached|1760000000"}},
              result_step({{"is_error", true}, {"total_cost_usd", 0.5}})}),
       "error", USAGE_MSG, "", 0.5},
      {"login_stderr", steps({{{"stderr", "Failed to authenticate. API Error: 401 Invalid bearer token"}}}, 1),
       "error", LOGIN_MSG, ""},
      {"login_over_usage", steps({{{"stderr", "OAuth token expired; rate limit"}}}, 1), "error", LOGIN_MSG, ""},
      {"login_in_result_exit0",
       steps({{{"text", "Invalid authentication credentials"}}, result_step({{"is_error", true}})}, 0), "error",
       LOGIN_MSG, ""},
      {"not_logged_in", {{"not_logged_in", true}}, "error", LOGIN_MSG, ""},
      {"result_error_exit0",
       steps({{{"text", "부분 결과"}}, result_step({{"subtype", "error_during_execution"}, {"result", "부분 결과"}})}, 0),
       "error", "부분 결과", ""},
      // A reply of blanks only is no reply.
      {"blank_reply", steps({{{"text", "   "}}, result_step({{"result", "   "}})}), "error", EMPTY_MSG, ""},
      {"blank_lines_reply", steps({result_step({{"result", "\n \t\n"}})}), "error", EMPTY_MSG, ""},
      {"empty_reply", steps({result_step({{"result", ""}})}), "error", EMPTY_MSG, ""},
      {"no_result_exit0", steps({{{"text", "중간"}}}, 0), "error", EMPTY_MSG, ""},
      {"exit_with_stderr", steps({{{"stderr", "boom"}}}, 3), "error", ABORT_HEAD + "boom\n", ""},
      {"exit_without_stderr", steps({{{"text", "중간"}}}, 3), "error", ABORT_NONE, ""},
      {"exit_long_stderr", steps({{{"stderr", long_err}}}, 2), "error", ABORT_HEAD + std::string(300, 'e'), ""},
      // Only the first 4000 characters of standard error are searched.
      {"usage_beyond_4000", steps({{{"stderr", far_err}}}, 1), "error", ABORT_HEAD + std::string(300, 'x'), ""},
      {"max_turns",
       steps({{{"text", "a"}}, result_step({{"subtype", "error_max_turns"}, {"errors", {"Reached maximum number of turns (1)"}}})}),
       "error", ABORT_NONE, ""},
      {"junk_lines_skipped",
       steps({{{"raw", "not json"}}, {{"raw", ""}}, {{"raw", "[1,2]"}}, {{"text", "끝"}}, result_step({{"result", "끝"}})}),
       "done", "끝", ""},
  };
  // Each row has its own scenario file, chosen by a marker, so the runs go side by side.
  std::vector<long long> ids;
  // Every card is added before the first thread starts, and in row order, so ids[i] belongs to
  // rows[i] and the vector no longer changes while the runs go on.
  for (auto& r : rows) ids.push_back(running_card(r.name, r.scenario));
  std::vector<std::thread> threads;
  // The id is captured by value because the loop variable is gone or changed by the time the
  // thread reads it.
  for (long long id : ids) threads.emplace_back([id] { run_card(id); });
  // Rows are read only after every run has ended, which also keeps the expectations on the main
  // thread, where SCOPED_TRACE can name the failing row.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    json c = env.card(ids[i]);
    EXPECT_EQ(row_text(c, "status"), rows[i].status);
    EXPECT_EQ(row_text(c, "result"), rows[i].result);
    EXPECT_EQ(row_text(c, "question"), rows[i].question);
    // A negative cost marks a row that makes no statement about cost, so zero could still be
    // demanded if a row gave it.
    if (rows[i].cost >= 0) {
      EXPECT_DOUBLE_EQ(row_real(c, "cost"), rows[i].cost);
    }
    // These two hold for failures as much as for successes: a card that ended in an error still
    // needs its session to be continued from.
    EXPECT_FALSE(row_text(c, "session_id").empty());
    EXPECT_GT(row_real(c, "finished_at"), 0);
  }
}

TEST_F(RunnerTest, ContractOutputWithoutLoginEndsInLoginMessage) {
  // The real tool's logged-out run: subtype "success", is_error true, rc 1, empty stderr.
  ::setenv("FAKE_CLAUDE_AUTH", "none", 1);
  // The prompt has no marker, so no scenario is chosen and the logged-out behaviour comes from
  // FAKE_CLAUDE_AUTH alone.
  long long id = env.add_card({{"status", "running"}, {"prompt", "안녕"}});
  run_card(id);
  ::unsetenv("FAKE_CLAUDE_AUTH");
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "error");
  // Standard error is empty in this run, so the login failure has to be recognised from the result
  // event. If it were not, the exit code alone would lead to an abort text.
  EXPECT_EQ(row_text(c, "result"), LOGIN_MSG);
}

TEST_F(RunnerTest, InvalidUtf8InTheResultLineKeepsTheEvent) {
  // The stand-in writes the lone surrogate \udcff as its three bytes, which are not UTF-8.
  std::ofstream(scenarios_ / "badbytes.json")
      << R"({"steps": [{"raw": "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,)"
      << R"(\"result\":\"ok \udcff end\",\"session_id\":\"11111111-2222-4333-8444-555555555555\"}"}]})";
  // The scenario was written as text, not through running_card, because a lone surrogate cannot be
  // held in a json value parsed from its escape. The card therefore has to name badbytes in its
  // prompt by hand.
  long long id = env.add_card({{"status", "running"}, {"prompt", "[[fake:badbytes]]"}});
  run_card(id);
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "done");
  // Only both ends of the text are compared, which leaves open what stands in place of the bad
  // bytes. Text on both sides proves that the line was neither dropped nor cut at them.
  EXPECT_TRUE(starts_with(row_text(c, "result"), "ok ")) << row_text(c, "result");
  EXPECT_TRUE(ends_with(row_text(c, "result"), " end"));
  // This id is given only inside the damaged line, so finding it in the row shows that the other
  // fields of the event were read too.
  EXPECT_EQ(row_text(c, "session_id"), "11111111-2222-4333-8444-555555555555");
}

TEST(ClassifyRun, TimeoutMinutesRoundDown) {
  // The division drops the remainder: 90 s gives 1 minute, 3599 s gives 59, and anything under 60
  // s is reported as 0.
  for (auto [secs, minutes] : std::vector<std::pair<int, int>>{{90, 1}, {59, 0}, {120, 2}, {3599, 59}}) {
    RunFacts f;
    f.timed_out = true;
    f.timeout_s = secs;
    f.reply = "@@ASK@@ 무시됨";  // a timeout wins over everything the run said
    f.stderr_text = "rate limit";
    Outcome o = classify_run(f, nullptr);
    EXPECT_EQ(o.status, "error");
    EXPECT_EQ(o.result, "[시간 초과] " + std::to_string(minutes) +
                            "분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 "
                            "시키기'로 계속하세요.");
    // The facts of a timed-out run bring no cost to book, so the amount already on the card must
    // be left as it is.
    EXPECT_FALSE(o.add_cost);
  }
}

TEST(ClassifyRun, CompactionAndPunt) {
  RunFacts f;
  // A successful compaction ends in review and hands back the question that was open before it, so
  // the user's pending decision is not lost. With no earlier question a fixed one is asked
  // instead.
  f.compaction = true;
  f.prev_question = "어느 파일?";
  EXPECT_EQ(classify_run(f, nullptr).question, "어느 파일?");
  f.prev_question = "";
  Outcome o = classify_run(f, nullptr);
  EXPECT_EQ(o.status, "review");
  EXPECT_EQ(o.result, COMPACT_MSG);
  EXPECT_EQ(o.question, "압축이 끝났습니다. 이어서 진행할 내용을 알려주세요.");
  f.exit_code = 1;  // a failed compaction is not a compaction outcome
  EXPECT_EQ(classify_run(f, nullptr).status, "error");

  // The callback stands for the check whether the reply put the work off to the background. It is
  // a callback so that it runs only when the outcome depends on it; the counter records how often
  // that happens.
  RunFacts p;
  p.reply = "백그라운드로 맡겼습니다.";
  int asked = 0;
  // The comma expression counts the call and then returns true, meaning that the reply is a punt.
  EXPECT_EQ(classify_run(p, [&] { return ++asked, true; }).status, "punt");
  p.reply = "@@ASK@@ 질문";  // a question is asked before a punt is even considered
  EXPECT_EQ(classify_run(p, [&] { return ++asked, true; }).status, "review");
  // Still 1 after two classifications: the second reply carried a question and was settled without
  // the callback.
  EXPECT_EQ(asked, 1);
}

TEST_F(RunnerTest, TimeoutKillsTheWholeGroup) {
  // One second, the shortest way to reach the limit. In whole minutes that is 1 / 60 = 0, hence
  // the "0분" in the expected text.
  set_timeout(json(1));
  // The CLI starts a process of its own, says something and then hangs, so nothing but the time
  // limit can end the run. Killing only the CLI would leave the grandchild behind.
  json sc = {{"session_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
             {"steps", {{{"grandchild", true}}, {{"text", "시작"}}, {{"hang", true}}}}};
  long long id = run("hang1", sc);
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "error");
  EXPECT_EQ(row_text(c, "result"),
            "[시간 초과] 0분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 "
            "시키기'로 계속하세요.");
  // The session id survives the kill because it was reported before the hang; the message tells
  // the user to continue, and that needs the id.
  EXPECT_EQ(row_text(c, "session_id"), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_DOUBLE_EQ(row_real(c, "cost"), 0);
  json l = log_for(id);
  // Must be an ASSERT: it leaves the test before the element is read from a list that may be
  // empty.
  ASSERT_EQ(l["grandchildren"].size(), 1u);
  long long gc = l["grandchildren"][0];
  // A killed process does not vanish from the process table at once, so its end is polled for up
  // to 5 seconds.
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5)) << "grandchild " << gc << " survived";
  EXPECT_EQ(running_proc(id), nullptr);
}

TEST_F(RunnerTest, StopKillsTheWholeGroupAndTheRunEndsWithoutTouchingAStoppedCard) {
  // The second grandchild also keeps the CLI's pipes open. Stopping must therefore reach the
  // group, since the reader would otherwise have no end of file to wait for.
  json sc = {{"steps", {{{"grandchild", true}}, {{"grandchild", true}, {"hold_pipes", true}}, {{"hang", true}}}}};
  long long id = running_card("hang2", sc);
  std::thread t([id] { run_card(id); });
  // Both conditions are needed: the process must be registered before kill_card_proc can find it,
  // and the log entry supplies the grandchildren's process ids.
  ASSERT_TRUE(wait_until([&] { return running_proc(id) != nullptr && !log_for(id).is_null(); }, 10));
  json l = log_for(id);
  ASSERT_EQ(l["grandchildren"].size(), 2u);
  {  // what the stop route does: the card leaves `running`, then the group is killed
    auto c = db();
    // The status changes before the kill. In the other order the run could end while the card was
    // still running and write an error over the user's stop.
    c.run("UPDATE cards SET status='todo' WHERE id=?", {id});
  }
  EXPECT_TRUE(kill_card_proc(id));
  t.join();
  EXPECT_EQ(row_text(env.card(id), "status"), "todo");
  for (auto& gc : l["grandchildren"]) EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5)) << gc;
  EXPECT_EQ(running_proc(id), nullptr);
}

TEST_F(RunnerTest, ExitedRunIsNotHeldOpenByAGrandchildOnItsPipes) {
  // The grandchild keeps stdout open after the CLI has exited; the run still ends, and the
  // final group kill takes the grandchild with it.
  json sc = reply("끝", 0.01);
  // Added to a scenario that also has a reply, so the CLI itself ends normally while its
  // grandchild lives on with the output pipe.
  sc["steps"] = {{{"grandchild", true}, {"hold_pipes", true}}};
  long long id = running_card("holder", sc);
  std::thread t([id] { run_card(id); });
  bool ended = wait_until([&] { return row_text(env.card(id), "status") != "running"; }, 10);
  json l = log_for(id);
  // If the run is stuck, it is killed here so that the join below can return. The failure is
  // reported only after the join, because leaving the test with a joinable thread would terminate
  // the whole test program.
  if (!ended) kill_card_proc(id);
  t.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(row_text(env.card(id), "status"), "done");
  ASSERT_EQ(l["grandchildren"].size(), 1u);
  long long gc = l["grandchildren"][0];
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5));
}

TEST_F(RunnerTest, SessionAndLiveActivityVisibleWhileRunning) {
  std::string sid = "12345678-1234-4234-8234-123456789abc";
  // Longer than the live display shows: the target expected below is the first 40 of these 100
  // characters.
  std::string cmd(100, 'c');
  // Two delegations and one command make three tool uses, the second delegation being the
  // background one. The sleep keeps the run in its last state long enough for the polling below to
  // catch it.
  json sc = {{"session_id", sid},
             {"steps",
              {{{"tool", "Task"}, {"input", {{"subagent_type", "planner"}, {"description", "계획"}}}},
               {{"tool", "Task"}, {"input", {{"subagent_type", "planner"}, {"run_in_background", true}}}},
               {{"tool", "Bash"}, {"input", {{"command", cmd}}}},
               {{"sleep", 1.5}}}},
             {"reply", "완료"}};
  long long id = running_card("live", sc, {{"agent", ""}});
  std::thread t([id] { run_card(id); });
  std::string key = live_key(id);
  json ev;
  std::string status;
  // The snapshot and the status are taken in the same pass and kept from the last one, so the
  // checks after the join look at the moment the condition held, not at the finished run.
  bool seen = wait_until(
      [&] {
        ev = events_snapshot();
        json c = env.card(id);
        status = row_text(c, "status");
        // Bash is the last tool of the scenario. Once it shows, both delegations have been handled
        // and the counts are final.
        return row_text(c, "session_id") == sid && ev["live"].contains(key) &&
               ev["live"][key].value("tool", "") == "Bash";
      },
      10);
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(status, "running");
  EXPECT_EQ(ev["live"][key]["target"], std::string(40, 'c'));
  EXPECT_EQ(ev["live"][key]["n"], 3);
  EXPECT_EQ(ev["delegate"][key], "planner");
  // The list keeps repeats: the same agent delegated to twice appears twice.
  EXPECT_EQ(ev["delegated"][key], json({"planner", "planner"}));
  EXPECT_EQ(ev["bg"][key]["agent"], "planner");
  EXPECT_EQ(ev["alive"][key], true);
  // The end of the run clears everything but the log.
  json after = events_snapshot();
  // Live state is held per card, so anything left behind would show a finished card as still at
  // work.
  for (const char* k : {"live", "delegate", "delegated", "bg", "alive", "goal"}) EXPECT_FALSE(after[k].contains(key)) << k;
  // (A background delegation may queue an automatic continuation; either way the run ended.)
  EXPECT_NE(row_text(env.card(id), "status"), "running");
}

TEST_F(RunnerTest, SessionIdIsStoredOnlyWhileTheCardIsRunning) {
  json sc = {{"session_id", "99999999-1234-4234-8234-123456789abc"}, {"steps", {{{"sleep", 1.0}}}}, {"reply", "x"}};
  long long id = running_card("late", sc);
  {
    auto c = db();
    // The card leaves `running` before run_card is called. Neither the session id nor the reply
    // "x" from the scenario may then reach the row, and the cleared id must stay empty.
    c.run("UPDATE cards SET status='done', session_id='' WHERE id=?", {id});
  }
  run_card(id);
  EXPECT_EQ(row_text(env.card(id), "session_id"), "");
  EXPECT_EQ(row_text(env.card(id), "status"), "done");
}

TEST_F(RunnerTest, GoalModeIsNeverTimedOutAndRecordsTurnsAndReason) {
  // The limit is 1 s and the scenario sleeps 1.6 s, so without goal mode this run would end in a
  // timeout.
  set_timeout(json(1));
  std::string reason(350, 'r');
  // The hook feedback carries a bracketed command, surrounding blanks and 350 characters of
  // reason. What has to come out is the bare reason, trimmed and cut to 300.
  json sc = {{"steps",
              {{{"text", "첫 시도"}},
               {{"user", "Stop hook feedback:\n[/bin/check.sh]:   " + reason + "  "}},
               {{"text", "   "}},  // a blank text is not a turn
               {{"sleep", 1.6}}}},
             {"reply", "목표 달성"}};
  long long id = running_card("goal", sc, {{"goal", "  ab\n\ncd   ef  "}});
  std::thread t([id] { run_card(id); });
  std::string key = live_key(id);
  json goal;
  bool seen = wait_until(
      [&] {
        json ev = events_snapshot();
        // The goal entry is cleared when the run ends, so it is copied out while it exists; a pass
        // without it is simply another try.
        if (!ev["goal"].contains(key)) return false;
        goal = ev["goal"][key];
        return !goal.value("reason", "").empty();
      },
      10);
  t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(goal["cond"], "  ab\n\ncd   ef  ");
  // The opening text is the one turn counted. The blank text adds none, and the final reply comes
  // only after the sleep.
  EXPECT_EQ(goal["turns"], 1);
  EXPECT_EQ(goal["reason"], std::string(300, 'r'));
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "done");
  EXPECT_EQ(row_text(c, "result"), "목표 달성");
  // The live view keeps the condition as typed, while the prompt gets it on one line with every
  // run of blanks made a single space: "  ab\n\ncd   ef  " becomes "ab cd ef". A line break inside
  // it would end the /goal line early.
  EXPECT_TRUE(starts_with(log_for(id)["prompt"].get<std::string>(), "/goal ab cd ef\n\n"));
}

TEST_F(RunnerTest, GoalPromptKeepsKoreanIntact) {
  // "테" is ED 85 8C: the 0x85 inside it is no line break of its own.
  long long id = run("goal_ko", reply("완료"), {{"goal", "  테스트를\n\n모두   통과  "}});
  // The log line is read unparsed, so the expected text has the line breaks in their escaped JSON
  // form and the Korean is compared as raw bytes.
  std::ifstream f(log_);
  std::string line;
  std::getline(f, line);
  EXPECT_TRUE(contains(line, "\"/goal 테스트를 모두 통과\\n\\n")) << line;
  EXPECT_EQ(row_text(env.card(id), "status"), "done");
}

TEST_F(RunnerTest, ContinuationDropsTheGoalAndResumesTheSession) {
  long long first = run("first", reply("처음"));
  std::string sid = row_text(env.card(first), "session_id");
  ASSERT_FALSE(sid.empty());
  // The card has both a goal and a session to resume. The continuation wins: the goal is cleared
  // from the row and the prompt ends with the resume input instead of starting with /goal.
  long long id = env.add_card({{"status", "running"},
                               {"prompt", "원래 작업"},
                               {"goal", "목표"},
                               {"resume_sid", sid},
                               {"resume_input", "이어서 해 주세요"}});
  run_card(id);
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "done");
  EXPECT_EQ(row_text(c, "goal"), "");
  EXPECT_EQ(row_text(c, "session_id"), sid);  // the same session continues
  // The request to resume is used up by the run, so a later run of this card does not repeat it by
  // accident.
  EXPECT_EQ(row_text(c, "resume_sid"), "");
  json l = log_for(id);
  std::string prompt = l["prompt"];
  EXPECT_FALSE(contains(prompt, "/goal"));
  EXPECT_TRUE(ends_with(prompt, "이어서 해 주세요"));
  auto argv = l["argv"].get<std::vector<std::string>>();
  auto it = std::find(argv.begin(), argv.end(), "--resume");
  // Stops the test before the iterator is read and stepped past the end when the flag is absent.
  ASSERT_NE(it, argv.end());
  EXPECT_EQ(*(it + 1), sid);
}

TEST_F(RunnerTest, CompactionKeepsTheQuestion) {
  ::setenv("FAKE_CLAUDE_ANY_RESUME", "1", 1);
  std::string sid = "abcdefab-1234-4234-8234-123456789abc";
  // The input has blanks around the command, and the log must show the bare "/compact": it has to
  // be trimmed both to be recognised as a compaction and to work as a command. This card has an
  // open question, the next one has none.
  long long a = env.add_card({{"status", "running"}, {"question", "어느 파일을 쓸까요?"}, {"resume_sid", sid},
                              {"resume_input", "  /compact \n"}, {"session_id", sid}});
  long long b = env.add_card({{"status", "running"}, {"resume_sid", sid}, {"resume_input", "/compact"}});
  run_card(a);
  run_card(b);
  json ca = env.card(a), cb = env.card(b);
  EXPECT_EQ(row_text(ca, "status"), "review");
  EXPECT_EQ(row_text(ca, "result"), COMPACT_MSG);
  EXPECT_EQ(row_text(ca, "question"), "어느 파일을 쓸까요?");
  EXPECT_EQ(row_text(cb, "question"), "압축이 끝났습니다. 이어서 진행할 내용을 알려주세요.");
  EXPECT_EQ(log_for(a)["prompt"], "/compact");
}

TEST_F(RunnerTest, MissingCliEndsTheCardWithTheError) {
  // The start itself fails here, so there is no output to classify. The card must still leave
  // `running`, with the system's error text and the path that was tried.
  set_claude_bin((env.root() / "nowhere" / "claude").string());
  long long id = env.add_card({{"status", "running"}});
  run_card(id);
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "error");
  std::string r = row_text(c, "result");
  EXPECT_TRUE(starts_with(r, "[오류] ")) << r;
  EXPECT_TRUE(contains(r, "No such file or directory")) << r;
  EXPECT_TRUE(contains(r, (env.root() / "nowhere" / "claude").string())) << r;
  EXPECT_EQ(running_proc(id), nullptr);
}

TEST_F(RunnerTest, MissingWorkingFolderEndsTheCardWithTheError) {
  set_workdir((env.root() / "gone").string());
  long long id = env.add_card({{"status", "running"}});
  run_card(id);
  std::string r = row_text(env.card(id), "result");
  // A missing folder and a missing program give the same system error, so the folder's path in the
  // text is what tells the user which one is gone.
  EXPECT_TRUE(starts_with(r, "[오류] ")) << r;
  EXPECT_TRUE(contains(r, (env.root() / "gone").string())) << r;
}

TEST_F(RunnerTest, MissingCardIsIgnored) {
  // No card has this id. The run must neither create a row nor start the CLI, and the empty log
  // proves the second.
  run_card(4242);
  EXPECT_TRUE(env.card(4242).is_null());
  EXPECT_TRUE(log_lines().empty());
}

// ---------------------------------------------------------------- command line

std::vector<std::string> cmd_tail(const std::vector<std::string>& argv) {
  // Everything after the fixed head (bin, -p, prompt, format, verbose, three folders).
  return std::vector<std::string>(argv.begin() + 12, argv.end());
}

TEST_F(RunnerTest, CardCommandTable) {
  set_permmode(json("edits"));
  const Paths& p = paths();
  // These twelve entries come first for a prompt that is passed as an argument right after -p.
  // Changing their number means changing the 12 in cmd_tail and in the comparisons below.
  std::vector<std::string> head = {CLAUDE_BIN(), "-p",          "PROMPT",       "--output-format",
                                   "stream-json", "--verbose",  "--add-dir",    WORKDIR(),
                                   "--add-dir",   p.UPLOADS_DIR, "--add-dir",   p.HOME + "/.claude"};
  std::string std_tools = PERM_ALLOWED_STD;
  struct Case {
    const char* name;
    json card;
    std::vector<std::string> tail;
  };
  // Values the runner does not know fall back instead of failing: "yolo" takes the global
  // permission mode, "bogus" becomes high and "gpt" becomes sonnet. An agent replaces the model
  // flag altogether, so "opus" does not appear in that row.
  std::vector<Case> cases = {
      {"defaults", json::object(),
       {"--permission-mode", "acceptEdits", "--effort", "high", "--model", "sonnet"}},
      {"full", {{"permmode", "full"}},
       {"--permission-mode", "bypassPermissions", "--effort", "high", "--model", "sonnet"}},
      {"std", {{"permmode", "std"}, {"effort", "low"}},
       {"--permission-mode", "acceptEdits", "--allowedTools", std_tools, "--effort", "low", "--model", "sonnet"}},
      {"unknown perm uses global", {{"permmode", "yolo"}, {"effort", "bogus"}},
       {"--permission-mode", "acceptEdits", "--effort", "high", "--model", "sonnet"}},
      {"model table", {{"model", "fable"}, {"effort", "max"}},
       {"--permission-mode", "acceptEdits", "--effort", "max", "--model", "claude-fable-5"}},
      {"unknown model", {{"model", "gpt"}}, {"--permission-mode", "acceptEdits", "--effort", "high", "--model", "sonnet"}},
      {"agent wins over model", {{"agent", "reviewer"}, {"model", "opus"}},
       {"--permission-mode", "acceptEdits", "--effort", "high", "--agent", "reviewer"}},
      {"resume", {{"resume_sid", "s-1"}, {"model", "haiku"}},
       {"--permission-mode", "acceptEdits", "--effort", "high", "--resume", "s-1", "--model", "haiku"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = card_command(c.card, "PROMPT");
    // Guards the iterator arithmetic below, which would run past the end of a shorter command
    // line.
    ASSERT_GE(argv.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 12), head);
    EXPECT_EQ(cmd_tail(argv), c.tail);
  }
  set_permmode(json("full"));
  EXPECT_EQ(cmd_tail(card_command(json::object(), "P"))[1], "bypassPermissions");
  set_selfdev(json(true));
  // Self-development adds the program's own folder after the effort and before the session to
  // resume. Only the tail is compared, so the place of the flag matters as well as its presence.
  EXPECT_EQ(cmd_tail(card_command({{"resume_sid", "s"}}, "P")),
            (std::vector<std::string>{"--permission-mode", "bypassPermissions", "--effort", "high", "--add-dir", p.BASE,
                                      "--resume", "s", "--model", "sonnet"}));
  // A prompt that looks like an option goes last, after "--".
  auto dashed = card_command(json::object(), "-v 를 설명해 줘");
  EXPECT_EQ(dashed[1], "-p");
  // With the prompt moved to the end the head is one entry shorter, so cmd_tail does not fit this
  // command line and single positions are checked instead.
  EXPECT_EQ(dashed[2], "--output-format");
  EXPECT_EQ(dashed[dashed.size() - 2], "--");
  EXPECT_EQ(dashed.back(), "-v 를 설명해 줘");
  // Longer than the argument limit: left out, for standard input; at the limit it stays.
  for (auto [size, in_args] : std::vector<std::pair<size_t, bool>>{{PROMPT_ARG_MAX, true}, {PROMPT_ARG_MAX + 1, false}}) {
    for (char first : {'x', '-'}) {
      SCOPED_TRACE(std::to_string(size) + first);
      std::string long_prompt(size, 'x');
      long_prompt[0] = first;
      auto argv = card_command(json::object(), long_prompt);
      EXPECT_EQ(prompt_via_stdin(long_prompt), !in_args);
      EXPECT_EQ(std::count(argv.begin(), argv.end(), long_prompt), in_args ? 1 : 0);
      EXPECT_EQ(argv[1], "-p");
      EXPECT_EQ(argv[2], in_args && first == 'x' ? long_prompt : "--output-format");
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "--"), in_args && first == '-' ? 1 : 0);
    }
  }
}

TEST_F(RunnerTest, CommandLinesAreAcceptedByTheCli) {
  // Each card runs for real; the stand-in refuses anything the real parser would refuse
  // (a swallowed prompt, an unknown agent, a non-UUID resume), so "done" proves the line.
  test::put(env.work() / ".claude" / "agents" / "reviewer.md", "---\nname: reviewer\ndescription: d\n---\n검토\n");
  // The later cases reuse this scenario through [[fake:base]], and this run's session is the one
  // the resume case continues.
  long long first = run("base", reply("기본"), {{"permmode", "std"}, {"effort", "xhigh"}});
  std::string sid = row_text(env.card(first), "session_id");
  set_selfdev(json(true));
  struct Case {
    const char* name;
    json fields;
  };
  std::vector<Case> cases = {
      {"std tools then prompt", {{"permmode", "std"}, {"model", "opus"}}},
      {"full", {{"permmode", "full"}, {"effort", "low"}}},
      {"agent", {{"agent", "reviewer"}}},
      {"resume", {{"resume_sid", sid}, {"resume_input", "계속 [[fake:base]]"}}},
      {"dash prompt", {{"prompt", "--help 는 무엇인가요 [[fake:base]]"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.fields;
    fields["status"] = "running";
    if (!fields.contains("prompt")) fields["prompt"] = "작업 [[fake:base]]";
    long long id = env.add_card(fields);
    // Read before the run, which changes the row: resume_sid, for one, is cleared. The expected
    // prompt and command line must come from the card as the runner found it.
    json card = env.card(id);
    run_card(id);
    json c2 = env.card(id);
    EXPECT_EQ(row_text(c2, "status"), "done") << row_text(c2, "result");
    json l = log_for(id);
    ASSERT_FALSE(l.is_null());
    auto argv = l["argv"].get<std::vector<std::string>>();
    std::string prompt = card_prompt(card, false);
    auto expect = card_command(card, prompt);
    // The logged arguments do not include the program itself, so the first entry of the expected
    // line is left out.
    EXPECT_EQ(argv, std::vector<std::string>(expect.begin() + 1, expect.end()));
    EXPECT_EQ(l["prompt"], prompt);
    EXPECT_EQ(l["cwd"], WORKDIR());
    // The dashed prompt stands last instead, after "--"; the full comparison above has already
    // covered it.
    if (prompt[0] != '-') {
      EXPECT_EQ(argv[1], prompt);  // right after -p
    }
  }
}

TEST_F(RunnerTest, FullPermissionAsRootWithoutSandboxFailsVisibly) {
  // For another user the CLI accepts full permission, so the failure expected here cannot be
  // produced and the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "the CLI's root guard applies to root only";
  ::unsetenv("IS_SANDBOX");
  long long id = run("fullroot", reply("x"), {{"permmode", "full"}});
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "error");
  // The CLI's own text stays, after a line saying why in Korean and what to choose instead.
  EXPECT_EQ(row_text(c, "result"),
            ABORT_HEAD +
                "⚠️ 전체 권한(full) 모드는 root 계정으로 실행할 수 없습니다. 권한 모드를 편집 허용(편집만)으로 바꿔 다시 "
                "시도하세요.\n"
                "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n");
  // The check stays on: nothing in the run's environment switches it off.
  json env_seen = log_for(id)["env"];
  EXPECT_FALSE(env_seen.contains("IS_SANDBOX"));
  EXPECT_FALSE(env_seen.contains("CLAUDE_CODE_BUBBLEWRAP"));
}

TEST_F(RunnerTest, PromptsOverTheArgumentLimitGoThroughStandardInput) {
  // Four attached files of Korean text, about 400 KB in all (3 bytes a character): far over
  // the 128 KiB one argument may hold.
  std::string prompt = "첨부한 파일들을 요약해 주세요 [[fake:big]]";
  std::vector<std::string> bodies;
  for (int f = 0; f < 4; ++f) {
    // 35,000 characters: inside the 40,000 kept of one attached file, 105,000 bytes.
    std::string body = "파일" + std::to_string(f) + "\n";
    for (int i = 0; i < 2500; ++i) body += "가나다라마바사아자차카타파하";
    bodies.push_back(body);
    std::string name = "doc" + std::to_string(f) + ".txt";
    test::put(env.work() / name, body);
    // Each file is attached by an @ mention in the prompt, so the typed text stays short and it is
    // the expansion that exceeds the limit.
    prompt += " @" + name;
  }
  long long id = running_card("big", reply("요약 끝"), {{"prompt", prompt}});
  json card = env.card(id);
  run_card(id);
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "done") << row_text(c, "result");
  EXPECT_EQ(row_text(c, "result"), "요약 끝");
  json l = log_for(id);
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(l["prompt_source"], "stdin");
  std::string expected = card_prompt(card, false);
  // Four bodies of a little over 105,000 bytes make more than 420,000, so passing this bound means
  // that no file was cut or left out.
  EXPECT_GT(expected.size(), 400000u);
  EXPECT_EQ(l["prompt"], expected);  // whole, byte for byte
  for (auto& b : bodies) EXPECT_TRUE(contains(l["prompt"].get<std::string>(), b));
  auto argv = l["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv[0], "-p");
  EXPECT_EQ(argv[1], "--output-format");  // no prompt argument
  // Rules out that a file's text travels in some other argument while the prompt goes through
  // standard input.
  for (auto& a : argv) EXPECT_LT(a.size(), 1000u);

  // A short prompt keeps its place right after -p.
  long long small = run("small", reply("짧음"));
  EXPECT_EQ(log_for(small)["prompt_source"], "argv");
  EXPECT_EQ(row_text(env.card(small), "status"), "done");
}

TEST_F(RunnerTest, RunIsOnRecordInTheDataFolderWhileItRuns) {
  json sc = {{"steps", {{{"hang", true}}}}};
  long long id = running_card("recorded", sc);
  std::thread t([id] { run_card(id); });
  // The scenario hangs until it is killed, so once the CLI has logged itself the record can be
  // looked at without racing the end of the run.
  ASSERT_TRUE(wait_until([&] { return running_proc(id) != nullptr && !log_for(id).is_null(); }, 10));
  long long pid = log_for(id)["pid"];
  fs::path rec = fs::path(runs_dir()) / (std::to_string(pid) + ".json");
  // A missing or broken file turns into a null value here instead of an exception, which would
  // leave the test while the run thread is still going.
  json r = parse_json_or(read_file(rec).value_or(""), json());
  bool had_record = r.is_object();
  kill_card_proc(id);
  t.join();
  // Checked only now, after the hanging run was killed and joined; an earlier return would leave
  // the thread unjoined.
  ASSERT_TRUE(had_record) << rec;
  EXPECT_EQ(r["card"], id);
  EXPECT_EQ(r["pid"], pid);
  EXPECT_EQ(r["pgid"], pid);  // the leader of its own group
  EXPECT_GT(r["start"].get<unsigned long long>(), 0u);
  EXPECT_EQ(r["server_pid"], ::getpid());
  // Owner only, with no access for group or others: the records name processes and cards of this
  // user.
  EXPECT_EQ(fs::status(rec.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(rec)) << "the record goes with the run";
}

TEST_F(RunnerTest, BusyDatabaseAtTheEndOfARunIsWaitedOut) {
  // Another connection takes the write lock while the run goes on and keeps it past the
  // busy wait; the outcome is written once the lock goes, not lost.
  set_db_busy_timeout_ms(100);
  // The one-second sleep leaves time to take the lock after the CLI has started but before there
  // is an outcome to write.
  long long id = running_card("busy", {{"steps", {{{"sleep", 1.0}}}}, {"reply", "잠금 뒤 끝"}, {"cost", 0.5}});
  std::thread t([id] { run_card(id); });
  ASSERT_TRUE(wait_until([&] { return !log_for(id).is_null(); }, 10));
  long long pid = log_for(id)["pid"];
  Db other(paths().DB_PATH);
  other.exec("BEGIN EXCLUSIVE");
  EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 10));
  // Ten times the 100 ms busy wait, counted from the CLI's end, so a single attempt at writing
  // would have given up by now.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the outcome meets the lock
  // The row can be read although the lock is held, which SQLite allows beside an exclusive
  // transaction only in WAL mode. It must still say running: the outcome is waiting, not written.
  EXPECT_EQ(row_text(env.card(id), "status"), "running");
  other.exec("COMMIT");
  // Joined only after the COMMIT, since the run cannot finish while its write is kept out.
  t.join();
  json c = env.card(id);
  EXPECT_EQ(row_text(c, "status"), "done");
  EXPECT_EQ(row_text(c, "result"), "잠금 뒤 끝");
  EXPECT_DOUBLE_EQ(row_real(c, "cost"), 0.5);
  EXPECT_FALSE(row_text(c, "session_id").empty());
}

}  // namespace
}  // namespace quillory
