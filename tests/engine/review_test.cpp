// The review loop: answers, queued messages, compaction and automatic continuations, through
// the real HTTP server, a real board database and (for whole runs) the stand-in CLI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/live.h"
#include "engine/review.h"
#include "engine/worker.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::Answer;
using test::wait_until;

class ReviewTest : public ::testing::Test {
 protected:
  // The live records are kept per card key outside the fixture, and a new board may hand out the
  // same card ids again. Without the reset, delegations noted in one test could count in the next.
  void SetUp() override { reset_live_for_tests(); }
  // The environment belongs to the whole process, so the switch set by one test is removed for the
  // next. The wait applies only after start(): cards that a test itself stored as running have no
  // thread behind them and would never leave that status. Its result is ignored, so a stuck run
  // costs ten seconds but does not fail the test.
  void TearDown() override {
    ::unsetenv("FAKE_CLAUDE_ANY_RESUME");
    if (worker_on) {
      stop_worker();
      // Runner threads are detached: let any still running finish before the folder goes.
      wait_until([&] { return count_status("running") == 0; }, 10);
    }
  }

  Answer post(const std::string& path, const json& body = json::object()) { return api.post(path, body); }
  Answer answer(long long id, const json& body) { return post("/api/cards/" + std::to_string(id) + "/answer", body); }
  Answer chat(long long id, const std::string& text) {
    return post("/api/cards/" + std::to_string(id) + "/chat", {{"text", text}});
  }
  Answer compact(long long id) { return post("/api/cards/" + std::to_string(id) + "/compact"); }

  static long long count_status(const std::string& s) {
    auto c = db();
    // COUNT gives a row even when no card matches, so the result can be dereferenced without a
    // check.
    return row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards WHERE status=?", {s}), "n");
  }
  std::string status(long long id) { return row_text(env.card(id), "status"); }

  // The stand-in plays `scenario` for every run; each invocation is logged.
  void use_scenario(const json& scenario) {
    ::setenv("FAKE_CLAUDE_SCENARIO", test::write_scenario(env.root(), scenario).c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_path().c_str(), 1);
  }
  std::string log_path() const { return (env.root() / "claude.log").string(); }
  // The log is read again on every call, so a test that inspects several runs takes one copy after
  // await has returned.
  std::vector<json> runs() const { return test::fake_log_lines(log_path()); }
  // Returns the value after the first match. A missing option and an option in last place both
  // give an empty string, so tests that must tell whether it is there use has_arg. Writing the
  // bound as i + 1 also keeps an empty list from wrapping around.
  static std::string arg_after(const json& run, const std::string& opt) {
    const json& argv = run["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == opt) return argv[i + 1].get<std::string>();
    return "";
  }
  static bool has_arg(const json& run, const std::string& a) {
    for (auto& v : run["argv"])
      if (v == a) return true;
    return false;
  }
  // A prompt that is absent or not a string becomes empty, so a comparison fails with a readable
  // message instead of an exception.
  static std::string prompt_of(const json& run) { return run["prompt"].is_string() ? run["prompt"].get<std::string>() : ""; }
  // Tests add their first cards before calling this. The flag tells TearDown that there is a
  // worker to stop.
  void start() {
    start_worker();
    worker_on = true;
  }
  // Waits until the card settles in `want` after exactly `nruns` runs of the stand-in.
  void await(long long id, const std::string& want, size_t nruns, double seconds = 20) {
    // The wait ends at nruns or more, so tests that need an exact number also compare the size of
    // the log. The log holds the runs of all cards in the test, which is why a test with two cards
    // waits for 2 on both.
    bool ok = wait_until([&] { return status(id) == want && runs().size() >= nruns; }, seconds);
    // A fatal assertion inside a helper returns from the helper only, so the calling test goes on
    // after a timeout and its next checks may fail as well.
    ASSERT_TRUE(ok) << "card " << id << " is " << status(id) << " after " << runs().size() << " runs; result: "
                    << row_text(env.card(id), "result");
  }

  // Members are destroyed in reverse order, so api goes away before the folder and the board that
  // env holds.
  test::TestEnv env;
  test::Api api;
  bool worker_on = false;
};

// ---------------------------------------------------------------- answers without runs

TEST_F(ReviewTest, AnswerRules) {
  struct Case {
    const char* name;
    json card;
    json body;
    int code;
    json want;  // fields after the answer (the card is unchanged when the answer is refused)
  };
  // Every field that an answer might clear or change starts with a visible value. An empty goal
  // afterwards was therefore cleared, and an unchanged effort was really kept.
  const json base = {{"question", "Q?"}, {"pending_input", "later"}, {"goal", "g"}, {"permmode", "edits"},
                     {"effort", "low"},  {"model", "sonnet"},        {"resume_sid", ""}};
  auto with = [&](json extra) {
    json c = base;
    c.update(extra);
    return c;
  };
  // A session decides what happens. With one, the answer becomes resume_input and clears question,
  // queued message and goal; blank text passes only for an error card, which gets a standard
  // sentence to go on. Without one, only an error card is accepted: it starts over, ignores the
  // text and keeps its goal and queued message. Unknown settings are dropped while the answer
  // itself still counts.
  Case cases[] = {
      {"review answered",
       with({{"status", "review"}, {"session_id", "S1"}}),
       {{"text", "  네, 그렇게 해줘  "}},
       200,
       {{"status", "todo"}, {"resume_sid", "S1"}, {"resume_input", "네, 그렇게 해줘"}, {"question", ""},
        {"pending_input", ""}, {"goal", ""}, {"permmode", "edits"}, {"effort", "low"}, {"model", "sonnet"}}},
      {"error with session, empty text continues",
       with({{"status", "error"}, {"session_id", "S2"}}),
       {{"text", "   "}},
       200,
       {{"status", "todo"}, {"resume_sid", "S2"}, {"resume_input", "이어서 계속 진행해줘."}}},
      {"done with session, empty text refused", with({{"status", "done"}, {"session_id", "S3"}}), {{"text", ""}}, 400,
       json::object()},
      {"review with session, blank text refused", with({{"status", "review"}, {"session_id", "S3"}}),
       {{"text", " \n "}}, 400, json::object()},
      {"done with session and text",
       with({{"status", "done"}, {"session_id", "S4"}}),
       {{"text", "하나 더"}},
       200,
       {{"status", "todo"}, {"resume_input", "하나 더"}}},
      {"todo refused", with({{"status", "todo"}, {"session_id", "S5"}}), {{"text", "x"}}, 400, json::object()},
      {"running refused", with({{"status", "running"}, {"session_id", "S5"}}), {{"text", "x"}}, 400, json::object()},
      {"error without session starts over",
       with({{"status", "error"}, {"session_id", ""}, {"resume_input", "old"}, {"resume_sid", "old"}}),
       {{"text", "ignored"}},
       200,
       {{"status", "todo"}, {"resume_sid", ""}, {"resume_input", ""}, {"question", ""}, {"goal", "g"},
        {"pending_input", "later"}}},
      {"review without session refused", with({{"status", "review"}, {"session_id", nullptr}}), {{"text", "x"}}, 400,
       json::object()},
      {"settings changed where given",
       with({{"status", "review"}, {"session_id", "S6"}}),
       {{"text", "ok"}, {"perm", "full"}, {"effort", "max"}, {"model", "opus"}},
       200,
       {{"permmode", "full"}, {"effort", "max"}, {"model", "opus"}}},
      {"unknown perm and effort ignored",
       with({{"status", "review"}, {"session_id", "S7"}}),
       {{"text", "ok"}, {"perm", "root"}, {"effort", "ultra"}, {"model", ""}},
       200,
       {{"permmode", "edits"}, {"effort", "low"}, {"model", "sonnet"}}},
      {"settings on a restart", with({{"status", "error"}, {"session_id", ""}}), {{"perm", "std"}}, 200,
       {{"permmode", "std"}, {"effort", "low"}}},
  };
  for (auto& c : cases) {
    long long id = env.add_card(c.card);
    // The whole card is stored, so a refused answer that changed any column at all is noticed, not
    // just one that changed the status.
    json before = env.card(id);
    Answer a = answer(id, c.body);
    EXPECT_EQ(a.status, c.code) << c.name;
    EXPECT_EQ(a.body, json({{"ok", c.code == 200}})) << c.name;
    json after = env.card(id);
    if (c.code != 200) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    // Only the listed fields are compared, since an accepted answer may touch others as well.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(after[k], v) << c.name << ": " << k;
  }
  // An unknown card and an id that is no number are refused with the same code as a card in the
  // wrong state.
  EXPECT_EQ(answer(9999, {{"text", "x"}}).status, 400);
  EXPECT_EQ(post("/api/cards/abc/answer", {{"text", "x"}}).status, 400);
}

TEST_F(ReviewTest, TwoAnswersAtOnceQueueOnce) {
  // A race may not show in a single try, so it is repeated with a new card each round.
  for (int round = 0; round < 5; ++round) {
    long long id = env.add_card({{"status", "review"}, {"session_id", "S"}, {"question", "Q"}});
    std::atomic<int> ok{0}, refused{0};
    // Both threads spin until this is set, so the requests leave at nearly the same moment.
    // Starting a thread takes time, and without the gate the first answer could be finished before
    // the second begins.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        Answer a = answer(id, {{"text", "answer " + std::to_string(i)}});
        (a.status == 200 ? ok : refused)++;
      });
    go = true;
    for (auto& t : ts) t.join();
    // Exactly one request may find the card in review. If checking the status and changing it were
    // separate steps, both could pass and the later text would overwrite the earlier one.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
    json card = env.card(id);
    EXPECT_EQ(card["status"], "todo");
    EXPECT_TRUE(card["resume_input"] == "answer 0" || card["resume_input"] == "answer 1");
  }
}

TEST_F(ReviewTest, ChatQueuesOnlyForRunningCards) {
  long long run = env.add_card({{"status", "running"}, {"session_id", "S"}});
  long long rev = env.add_card({{"status", "review"}, {"session_id", "S"}});
  Answer a = chat(run, "  first  ");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  EXPECT_EQ(env.card(run)["pending_input"], "first");
  EXPECT_EQ(chat(run, "second").status, 200);
  // There is room for one queued message: "second" replaces "first" and is not added to it.
  EXPECT_EQ(env.card(run)["pending_input"], "second");

  // The card is running, so the blank text can be the only cause of this refusal.
  a = chat(run, "   ");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json({{"ok", false}, {"reason", "empty"}}));
  a = chat(rev, "hello");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json({{"ok", false}, {"reason", "not running"}}));
  EXPECT_EQ(env.card(rev)["pending_input"], "");
  // An unknown card gets the same reason as one that is not running, while cancelling on an
  // unknown card in the next test says "not found".
  EXPECT_EQ(chat(424242, "x").body["reason"], "not running");
  EXPECT_EQ(env.card(run)["status"], "running");
}

TEST_F(ReviewTest, ChatCancelDropsTheQueuedMessageSoAStopStaysInReview) {
  long long run = env.add_card({{"status", "running"}, {"session_id", "S"}, {"pending_input", "보낼 말"}});
  Answer a = post("/api/cards/" + std::to_string(run) + "/chat", {{"cancel", true}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  EXPECT_EQ(env.card(run)["pending_input"], "");
  // Without the message the end of the run no longer hands the card back to todo.
  _finish(run, "review", "", 0, "", "멈춤");
  EXPECT_EQ(status(run), "review");
  EXPECT_EQ(env.card(run)["resume_input"], "");

  a = post("/api/cards/424242/chat", {{"cancel", true}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["reason"], "not found");
}

TEST_F(ReviewTest, CompactRules) {
  // The question is set because compaction has to keep it, whereas an ordinary answer clears it.
  long long ok = env.add_card({{"status", "review"}, {"session_id", "S"}, {"question", "어느 쪽?"}});
  Answer a = compact(ok);
  EXPECT_EQ(a.status, 200);
  // The progress file is written first, with only its head while the session has no transcript.
  EXPECT_EQ(a.body, json({{"ok", true}, {"saved", "진행상황/카드" + std::to_string(ok) + ".md"}}));
  json card = env.card(ok);
  EXPECT_EQ(card["status"], "todo");
  EXPECT_EQ(card["resume_sid"], "S");
  // Compaction travels the same way as an answer: the command goes into resume_input and the card
  // is queued for its old session.
  EXPECT_EQ(card["resume_input"], "/compact");
  EXPECT_EQ(card["question"], "어느 쪽?");

  long long no_session = env.add_card({{"status", "done"}});
  a = compact(no_session);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json({{"ok", false}}));
  EXPECT_EQ(status(no_session), "done");
  long long running = env.add_card({{"status", "running"}, {"session_id", "S"}});
  EXPECT_EQ(compact(running).status, 400);
  EXPECT_EQ(compact(ok).status, 400);  // already queued
  EXPECT_EQ(compact(777777).status, 400);
}

// ---------------------------------------------------------------- background punts

TEST_F(ReviewTest, BackgroundPuntDetection) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> delegations;  // agent, in the background
    std::string reply;
    bool punt;
  } cases[] = {
      {"background delegation, long report", {{"researcher", true}}, std::string(2000, 'r'), true},
      {"background delegation, no words", {{"researcher", true}}, "Done.", true},
      {"foreground, will report back", {{"researcher", false}}, "I asked the researcher; I will report back soon.",
       true},
      {"foreground, upper case", {{"researcher", false}}, "The agent is RUNNING IN THE BACKGROUND.", true},
      {"foreground, will continue", {{"writer", false}}, "Once it is ready I Will Continue.", true},
      {"foreground, Korean wait", {{"writer", false}}, "작업을 맡겼습니다. 잠시만 기다려 주세요.", true},
      {"foreground, Korean later", {{"writer", false}}, "끝나면 이어서 검수할게요.", true},
      {"foreground, Korean report", {{"writer", false}}, "결과가 나오면 보고드리겠습니다.", true},
      {"foreground, finished reply", {{"writer", false}}, "Here is the finished summary of the research.", false},
      {"no delegation, will report back", {}, "I will report back soon.", false},
      {"foreground, 600 characters", {{"researcher", false}}, "I will report back. " + std::string(580, 'x'), false},
      {"foreground, 599 characters", {{"researcher", false}}, "I will report back. " + std::string(579, 'x'), true},
      // Length is counted in characters: 300 Korean syllables are 900 bytes but still short.
      {"foreground, short Korean", {{"researcher", false}}, "백그라운드" + [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "가";
         return s;
       }(), true},
      {"\"이어서\" without a space is no punt", {{"writer", false}}, "이어서정리합니다", false},
      {"will alone is no punt", {{"writer", false}}, "I will be done.", false},
  };
  // Each case gets its own id and so its own live key. No card rows are added: the decision rests
  // on the live records and the reply.
  long long id = 1000;
  for (auto& c : cases) {
    ++id;
    for (auto& [agent, bg] : c.delegations) note_delegation(live_key(id), agent, bg);
    EXPECT_EQ(_is_bg_punt(id, c.reply), c.punt) << c.name;
    // The records end with the run: afterwards nothing counts as delegated.
    _clear_live(live_key(id));
    // The same reply is tried again, so the changed result can come only from the cleared records.
    EXPECT_FALSE(_is_bg_punt(id, c.reply)) << c.name;
  }
}

TEST_F(ReviewTest, BackgroundResumeIsCappedAtTwo) {
  long long id = env.add_card({{"status", "running"}, {"cost", 0.5}, {"session_id", "old"}});
  // There would be nothing to resume without a session id, so the call returns false and leaves
  // the card to the caller.
  EXPECT_FALSE(_bg_resume(id, "", "reply", 0.1));  // no session
  EXPECT_EQ(status(id), "running");

  for (int i = 1; i <= 2; ++i) {
    // Each success stores the report, adds the cost and queues the card again. Starting from 0.5,
    // the cost is 0.75 after the first round and 1.0 after the second.
    ASSERT_TRUE(_bg_resume(id, "S9", "report " + std::to_string(i), 0.25)) << i;
    json card = env.card(id);
    EXPECT_EQ(card["status"], "todo");
    EXPECT_EQ(card["result"], "report " + std::to_string(i));
    EXPECT_EQ(card["session_id"], "S9");
    EXPECT_EQ(card["resume_sid"], "S9");
    EXPECT_EQ(card["resume_input"], _BG_RESUME_PROMPT);
    EXPECT_EQ(card["bg_resumes"], i);
    EXPECT_NEAR(card["cost"].get<double>(), 0.5 + 0.25 * i, 1e-9);
    EXPECT_GT(card["finished_at"].get<double>(), 0);
    EXPECT_FALSE(_bg_resume(id, "S9", "again", 0.25));  // only a running card
    auto c = db();
    // Stands in for the worker taking the card, because _bg_resume accepts a card only while it is
    // running.
    c.run("UPDATE cards SET status='running' WHERE id=?", {id});
  }
  // The card is running and has a session, so only the counter of 2 can refuse this third try. The
  // caller then has to finish the card itself.
  EXPECT_FALSE(_bg_resume(id, "S9", "third", 0.25));
  json card = env.card(id);
  EXPECT_EQ(card["status"], "running");
  EXPECT_EQ(card["bg_resumes"], 2);
  EXPECT_EQ(_bg_resume(424242, "S", "x", 0), false);
}

// ---------------------------------------------------------------- whole runs through the stand-in

const char* const SID = "5b0d7c1e-2f4a-4c3b-9a8e-1d2c3b4a5f60";

TEST_F(ReviewTest, AskAnswerContinuesTheSession) {
  // The outer reply serves the first run and the part under "resume" the run that continues its
  // session, so the order of the replies proves that the session was really resumed.
  use_scenario({{"session_id", SID},
                {"reply", "정리 전에 확인할 게 있어요.\n@@ASK@@ 오래된 로그도 지울까요?"},
                {"cost", 0.01},
                {"resume", {{"reply", "말씀대로 정리를 마쳤습니다."}, {"cost", 0.02}}}});
  long long id = env.add_card({{"prompt", "폴더 정리해줘"}});
  start();
  await(id, "review", 1);
  json card = env.card(id);
  // The marker and the text before it are not part of the question.
  EXPECT_EQ(card["question"], "오래된 로그도 지울까요?");
  EXPECT_EQ(card["session_id"], SID);

  Answer a = answer(id, {{"text", "네, 로그도 지워줘"}});
  EXPECT_EQ(a.status, 200);
  await(id, "done", 2);
  auto log = runs();
  ASSERT_EQ(log.size(), 2u);
  // A first run has no session to name. Its prompt is checked only at the end, because the
  // console's own texts stand in front of the user's words.
  EXPECT_FALSE(has_arg(log[0], "--resume"));
  EXPECT_TRUE(ends_with(prompt_of(log[0]), "폴더 정리해줘"));
  EXPECT_EQ(arg_after(log[1], "--resume"), SID);
  EXPECT_TRUE(ends_with(prompt_of(log[1]), "네, 로그도 지워줘")) << prompt_of(log[1]);
  EXPECT_EQ(log[1]["env"]["ZEM_CARD"], std::to_string(id));
  card = env.card(id);
  EXPECT_EQ(card["result"], "말씀대로 정리를 마쳤습니다.");
  EXPECT_EQ(card["question"], "");
  // Both resume fields must be empty after the run, or old input could be sent again the next time
  // the card is queued.
  EXPECT_EQ(card["resume_sid"], "");
  EXPECT_EQ(card["resume_input"], "");
  // Costs add up over the runs of a card: 0.01 for the first and 0.02 for the resumed one.
  EXPECT_NEAR(card["cost"].get<double>(), 0.03, 1e-9);

  // A done card with a session takes a follow-up, but never an empty one.
  EXPECT_EQ(answer(id, {{"text", ""}}).status, 400);
  EXPECT_EQ(status(id), "done");
}

TEST_F(ReviewTest, ChatDuringRunSendsOnlyTheLastMessage) {
  // The sleep keeps the first run open long enough for both messages to arrive while the card is
  // running; later they would be refused.
  use_scenario({{"session_id", SID},
                {"steps", json::array({{{"sleep", 1.5}}})},
                {"reply", "첫 실행 끝"},
                {"resume", {{"reply", "메시지 반영 완료"}}}});
  long long id = env.add_card({{"prompt", "긴 작업"}});
  start();
  // Waits for the session id as well as the status. This also shows that the id is stored while
  // the run is still going, not only at its end.
  ASSERT_TRUE(wait_until([&] { return status(id) == "running" && row_text(env.card(id), "session_id") == SID; }, 10));
  EXPECT_EQ(chat(id, "메시지-하나").status, 200);
  EXPECT_EQ(chat(id, "메시지-둘").status, 200);
  await(id, "done", 2);
  auto log = runs();
  // Two messages lead to one extra run, not two, since the second took the place of the first.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(arg_after(log[1], "--resume"), SID);
  EXPECT_TRUE(ends_with(prompt_of(log[1]), "메시지-둘"));
  EXPECT_FALSE(contains(prompt_of(log[1]), "메시지-하나"));
  json card = env.card(id);
  EXPECT_EQ(card["pending_input"], "");
  EXPECT_EQ(card["result"], "메시지 반영 완료");
}

TEST_F(ReviewTest, CompactionKeepsTheQuestion) {
  use_scenario({{"session_id", SID}, {"reply", "두 가지 안이 있습니다.\n@@ASK@@ 어느 쪽으로 할까요?"}});
  long long id = env.add_card({{"prompt", "설계안 작성"}});
  start();
  await(id, "review", 1);
  Answer a = compact(id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["saved"], "진행상황/카드" + std::to_string(id) + ".md");
  // Saved before the compaction run: the reply without its question marker.
  std::string saved = test::slurp(env.work() / a.body["saved"].get<std::string>());
  EXPECT_TRUE(contains(saved, "## Claude\n두 가지 안이 있습니다.\n")) << saved;
  EXPECT_FALSE(contains(saved, "@@ASK@@")) << saved;
  await(id, "review", 2);
  auto log = runs();
  ASSERT_EQ(log.size(), 2u);
  // The whole prompt is compared, not just its end: a slash command works only at the very start,
  // so none of the usual rule texts may stand before it.
  EXPECT_EQ(prompt_of(log[1]), "/compact");
  EXPECT_EQ(arg_after(log[1], "--resume"), SID);
  json card = env.card(id);
  // The result is a fixed notice rather than the scenario's reply, and the card returns to review
  // with its old question, so the user can still answer it.
  EXPECT_EQ(card["result"], "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.");
  EXPECT_EQ(card["question"], "어느 쪽으로 할까요?");
}

TEST_F(ReviewTest, ErrorCardsContinueOrStartOver) {
  ::setenv("FAKE_CLAUDE_ANY_RESUME", "1", 1);
  // The session id of the first card comes from add_card and not from an earlier run. The switch
  // set above stays on for the whole process until TearDown removes it.
  use_scenario({{"reply", "다시 해서 끝냈습니다."}});
  long long with_session =
      env.add_card({{"status", "error"}, {"session_id", SID}, {"prompt", "원래 요청 A"}, {"result", "[중단]"}});
  long long without =
      env.add_card({{"status", "error"}, {"prompt", "원래 요청 B"}, {"result", "[오류] x"}, {"goal", "테스트  통과"}});
  // Both cards are answered before the worker starts, so each is queued once, with its final
  // settings.
  EXPECT_EQ(answer(with_session, {{"text", ""}}).status, 200);
  EXPECT_EQ(answer(without, {{"text", "무시되는 글"}}).status, 200);
  start();
  await(with_session, "done", 2);
  await(without, "done", 2);
  auto log = runs();
  ASSERT_EQ(log.size(), 2u);
  for (auto& run : log) {
    // The two runs may finish in either order, so the card number in the environment tells them
    // apart, not the position in the log.
    if (run["env"]["ZEM_CARD"] == std::to_string(with_session)) {
      EXPECT_EQ(arg_after(run, "--resume"), SID);
      EXPECT_TRUE(ends_with(prompt_of(run), "이어서 계속 진행해줘.")) << prompt_of(run);
    } else {
      // The goal was stored with two spaces between its words and arrives with one. The text of
      // the answer must not appear, since a restart uses only the card's own prompt.
      EXPECT_FALSE(has_arg(run, "--resume"));
      // Started over from its own prompt, in goal mode again.
      EXPECT_TRUE(starts_with(prompt_of(run), "/goal 테스트 통과\n\n")) << prompt_of(run);
      EXPECT_TRUE(ends_with(prompt_of(run), "원래 요청 B")) << prompt_of(run);
      EXPECT_FALSE(contains(prompt_of(run), "무시되는 글"));
    }
  }
}

TEST_F(ReviewTest, PermissionFromAnAnswerStaysForLaterRuns) {
  // The CLI refuses bypassPermissions as root unless it is told it runs in a sandbox.
  const char* was = std::getenv("IS_SANDBOX");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned. The
  // pointer itself is afterwards only compared with null.
  std::string saved = was ? was : "";
  ::setenv("IS_SANDBOX", "1", 1);
  // The destructor puts the old value back, or removes the variable when there was none, even if a
  // failed assertion leaves the test early.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? (void)::setenv("IS_SANDBOX", value.c_str(), 1) : (void)::unsetenv("IS_SANDBOX"); }
  } restore{was != nullptr, saved};
  // The replies are nested two deep: each resumed run takes the next level, which gives two
  // questions and then a final answer.
  use_scenario({{"session_id", SID},
                {"reply", "@@ASK@@ 전체 권한이 필요합니다."},
                {"resume", {{"reply", "@@ASK@@ 하나 더 확인할게요."}, {"resume", {{"reply", "끝났습니다."}}}}}});
  long long id = env.add_card({{"prompt", "설치 작업"}});
  start();
  await(id, "review", 1);
  EXPECT_EQ(answer(id, {{"text", "허용하고 계속"}, {"perm", "full"}}).status, 200);
  await(id, "review", 2);
  EXPECT_EQ(row_text(env.card(id), "question"), "하나 더 확인할게요.");
  // This answer names no permission. The third run can have full permission only because the
  // earlier answer stored it on the card.
  EXPECT_EQ(answer(id, {{"text", "계속"}}).status, 200);
  await(id, "done", 3);
  auto log = runs();
  ASSERT_EQ(log.size(), 3u);
  // The card was added without a permission setting, so this is the default mode.
  EXPECT_EQ(arg_after(log[0], "--permission-mode"), "acceptEdits");
  EXPECT_EQ(arg_after(log[1], "--permission-mode"), "bypassPermissions");
  EXPECT_EQ(arg_after(log[2], "--permission-mode"), "bypassPermissions");
  EXPECT_EQ(env.card(id)["permmode"], "full");
}

json background_task_step() {
  return {{"tool", "Task"},
          {"input",
           {{"subagent_type", "researcher"},
            {"description", "자료 조사"},
            {"prompt", "조사해"},
            {"run_in_background", true}}},
          {"output", "started in the background"}};
}

TEST_F(ReviewTest, BackgroundDelegationContinuesTwiceThenStops) {
  // A long report: only the background call itself makes it a punt.
  std::string report = "조사 결과 요약입니다. " + std::string(700, '.');
  // With no "resume" part the same steps and the same reply are played for resumed runs too, so
  // every run delegates in the background again.
  use_scenario({{"session_id", SID},
                {"steps", json::array({background_task_step()})},
                {"reply", report},
                {"cost", 0.01}});
  long long id = env.add_card({{"prompt", "시장 조사 보고서"}, {"cost", 0.1}});
  start();
  await(id, "review", 3);
  auto log = runs();
  // The first run and two automatic continuations; the third punt is not continued.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(has_arg(log[0], "--resume"));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(arg_after(log[i], "--resume"), SID);
    EXPECT_TRUE(ends_with(prompt_of(log[i]), _BG_RESUME_PROMPT)) << i;
  }
  json card = env.card(id);
  EXPECT_EQ(card["question"], "⚠️ 백그라운드 위임이 반복돼 자동 진행을 멈췄습니다. 카드를 열어 확인 후 '이어서 시키기' 하세요.");
  // The report is kept, and the warning goes into the question, so the user sees what was done as
  // well as why it stopped.
  EXPECT_EQ(card["result"], report);
  EXPECT_EQ(card["bg_resumes"], 2);
  // The starting cost of 0.1 and three runs at 0.01 give 0.13: the run that was stopped is counted
  // as well.
  EXPECT_NEAR(card["cost"].get<double>(), 0.1 + 3 * 0.01, 1e-9);
  // The cap is for the card's whole life: an answer continues it, and a further punt stops at once.
  EXPECT_EQ(answer(id, {{"text", "직접 마무리해줘"}}).status, 200);
  await(id, "review", 4);
  // An answer does not reset the counter. The fourth run ends in review without a fifth being
  // queued.
  EXPECT_EQ(env.card(id)["bg_resumes"], 2);
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(ReviewTest, ForegroundPuntContinuesAutomatically) {
  // The call carries no background field, so the short reply with "will report back" is what
  // triggers the continuation.
  use_scenario({{"session_id", SID},
                {"steps", json::array({{{"tool", "Task"},
                                        {"input", {{"subagent_type", "researcher"}, {"prompt", "dig"}}},
                                        {"output", "ok"}}})},
                {"reply", "I handed this to the researcher and will report back when it is done."},
                {"cost", 0.02},
                {"resume", {{"reply", "Here is the final report."}, {"cost", 0.03}}}});
  long long id = env.add_card({{"prompt", "research"}});
  start();
  await(id, "done", 2);
  json card = env.card(id);
  // The final report replaces the promise stored after the first run, while the costs of 0.02 and
  // 0.03 are added together.
  EXPECT_EQ(card["result"], "Here is the final report.");
  // The resumed reply contains no waiting phrase, so one continuation is enough and the card ends
  // as done.
  EXPECT_EQ(card["bg_resumes"], 1);
  EXPECT_NEAR(card["cost"].get<double>(), 0.05, 1e-9);
  auto log = runs();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(ends_with(prompt_of(log[1]), _BG_RESUME_PROMPT));
}

}  // namespace
}  // namespace quillory
