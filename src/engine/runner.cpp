/*
 * Runs one card as a child process and turns what it leaves behind into the card's outcome.
 * run_card wraps run_card_inner, which loads the card, builds the prompt and argument vector,
 * spawns the process and reads its event stream into the live records. The collected RunFacts then
 * go to classify_run, whose result is written back to the card. Both run functions share one
 * RunEnd, so an exception after the outcome was written cannot replace it. The closing order
 * matters: wait, cancel the timer, kill the group, classify, clear the live records, write.
 */
#include "engine/runner.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "accounts/multi.h"
#include "engine/claude_cli.h"
#include "engine/live.h"
#include "engine/prompt.h"
#include "engine/review.h"
#include "engine/schedule_arm.h"
#include "core/board_db.h"
#include "core/run_records.h"
#include "core/settings.h"
#include "util/process.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

// Becomes the question of a card whose reply was classified as "punt" but which _bg_resume did not
// continue.
const char* const BG_PUNT_WARNING =
    "⚠️ 백그라운드 위임이 반복돼 자동 진행을 멈췄습니다. 카드를 열어 확인 후 '이어서 시키기' 하세요.";

namespace {

// "not logged in" is what the current CLI says when its login is missing; without it that
// case would be reported as an abnormal end instead of asking the user to log in again.
const std::vector<std::string> LOGIN_KEYWORDS = {
    "invalid authentication", "authentication credentials", "failed to authenticate", "not authenticated",
    "oauth token expired",    "oauth token revoked",        "401 invalid",            "not logged in"};
// Entries in both lists must stay lower case, because classify_run lowers the text before
// searching it.
const std::vector<std::string> USAGE_KEYWORDS = {
    "usage limit", "rate limit", "rate_limit", "limit reached", "limit_reached", "resets at",
    "weekly limit", "5-hour", "five hour", "too many requests", "quota exceeded"};

bool any_of(const std::string& hay, const std::vector<std::string>& needles) {
  for (auto& n : needles)
    if (contains(hay, n)) return true;
  return false;
}

// The CLI refuses to skip permission checks for root; the user reads why, in Korean, first.
constexpr const char* ROOT_GUARD_TEXT = "cannot be used with root/sudo privileges";
constexpr const char* ROOT_FULL_NOTE =
    "⚠️ 전체 권한(full) 모드는 root 계정으로 실행할 수 없습니다. 권한 모드를 편집 허용(편집만)으로 바꿔 다시 시도하세요.\n";

// Cut to the first n characters, never inside a character.
std::string first_chars(const std::string& s, size_t n) { return utf8_cut(utf8_sanitize(s), n); }

}  // namespace

std::optional<std::string> _parse_ask(const std::string& text) {
  auto pos = text.rfind(ASK_MARKER);
  if (pos == std::string::npos) return std::nullopt;
  std::string q = trim(text.substr(pos + std::string(ASK_MARKER).size()));
  // A bare marker still counts as a question, so the card goes to review with this text instead of
  // to done.
  if (q.empty()) q = "(확인 요청)";
  return q;
}

bool has_complete_block(const std::string& text, const std::string& start, const std::string& end) {
  // Looking at the first start marker is enough: an end marker that follows a later start also
  // follows the first one. An end marker standing before it does not count.
  auto s = text.find(start);
  if (s == std::string::npos) return false;
  return text.find(end, s + start.size()) != std::string::npos;
}

Outcome classify_run(const RunFacts& f, const std::function<bool()>& is_bg_punt) {
  // The cut also bounds the keyword search: the first 4000 characters of stderr take part, while
  // the reply is searched whole.
  std::string failure = first_chars(f.stderr_text, 4000);
  std::string search = lower(f.reply + " " + failure);
  bool failed = f.result_error || f.exit_code != 0;
  // Comes before the exit code is looked at, since a run killed by the timer would otherwise be
  // reported as an abnormal end. A limit of 1800 seconds is shown as 30 minutes.
  if (f.timed_out)
    return {"error",
            "[시간 초과] " + std::to_string(f.timeout_s / 60) +
                "분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.",
            "", false};
  // The phrases count only for a failed run, so a clean reply that merely talks about a "rate
  // limit" stays a normal result. A failure that mentions both login and usage is reported as a
  // login problem.
  if (failed && any_of(search, LOGIN_KEYWORDS))
    return {"error",
            "🔑 claude 로그인이 만료됐어요 — 401 Invalid authentication credentials.\n카드를 열어 [🔓 다시 로그인]을 누른 뒤 '다시 시도'하세요.",
            ""};
  if (failed && any_of(search, USAGE_KEYWORDS))
    return {"error",
            "🪫 토큰(사용량) 한도 소진으로 멈췄습니다. Usage 탭에서 리셋 시각을 확인하고, 한도가 차오르면 카드를 열어 '이어서 시키기'로 계속하세요.",
            ""};
  // Stands before the rules that need a reply, so a compaction that returns no text still
  // succeeds. The earlier question is put back because the user has yet to answer it.
  if (f.compaction && f.exit_code == 0)
    return {"review", "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.",
            f.prev_question.empty() ? "압축이 끝났습니다. 이어서 진행할 내용을 알려주세요." : f.prev_question};
  if (f.exit_code == 0 && !f.result_error && !trim(f.reply).empty()) {
    // Blocks outrank the question marker: a reply holding both asks for the approval, and its full
    // text is kept as the result.
    if (has_complete_block(f.reply, "@@ZEM_VAULT@@", "@@END_VAULT@@"))
      return {"review", f.reply, "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요."};
    if (has_complete_block(f.reply, "@@ZEM_APPLY@@", "@@END_APPLY@@"))
      return {"review", f.reply, "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요."};
    if (auto q = _parse_ask(f.reply)) return {"review", f.reply, *q};
    if (is_bg_punt && is_bg_punt()) return {"punt", f.reply, ""};
    return {"done", f.reply, ""};
  }
  // Reached with exit code 0 when the reply is blank or the result event reported an error; in the
  // second case the reply is kept as the error text.
  if (f.exit_code == 0)
    return {"error", trim(f.reply).empty() ? "[미완료] 작업이 결과 없이 끝났습니다. 카드를 열어 '이어서 시키기'로 계속하세요." : f.reply, ""};
  return {"error",
          "[중단] 작업이 비정상 종료됐습니다.\n" +
              std::string(contains(failure, ROOT_GUARD_TEXT) ? ROOT_FULL_NOTE : "") +
              (failure.empty() ? std::string("카드를 열어 '이어서 시키기'로 계속하세요.") : first_chars(failure, 300)),
          ""};
}

std::string card_prompt(const json& card, bool goal_mode) {
  std::string resume_sid = row_text(card, "resume_sid");
  std::string resume_input = row_text(card, "resume_input");
  // A compaction is sent bare, without the head, so that the text begins with the slash command.
  if (!resume_sid.empty() && trim(resume_input) == "/compact") return "/compact";
  std::string head = run_head(run_settings().SELFDEV);
  // The task context and the original prompt went out with the first run of the session, so a
  // resumed one gets just the head and the new input.
  if (!resume_sid.empty()) return head + expand_user_text(resume_input);
  std::string body = head + _task_context(row_int(card, "task_id")) + expand_user_text(row_text(card, "prompt"));
  // The goal's whitespace is collapsed so that the blank line after it marks where the body
  // starts.
  if (goal_mode) return "/goal " + collapse_ws(row_text(card, "goal")) + "\n\n" + body;
  return body;
}

std::vector<std::string> card_command(const json& card, const std::string& prompt) {
  const Paths& p = paths();
  bool selfdev = run_settings().SELFDEV;
  std::vector<std::string> opts;
  auto add = [&](const std::vector<std::string>& v) { opts.insert(opts.end(), v.begin(), v.end()); };
  add({"--output-format", "stream-json", "--verbose", "--add-dir", WORKDIR(), "--add-dir", p.UPLOADS_DIR,
       "--add-dir", p.HOME + "/.claude"});
  add(_perm_args(row_text(card, "permmode")));
  add(_effort_args(row_text(card, "effort")));
  if (selfdev) add({"--add-dir", p.BASE});
  std::string resume = row_text(card, "resume_sid");
  if (!resume.empty()) add({"--resume", resume});
  // An agent takes the place of the model: a card that names both gets --agent and no --model.
  std::string agent = row_text(card, "agent");
  if (!agent.empty())
    add({"--agent", agent});
  else
    add({"--model", _model_arg(row_text(card, "model"))});
  add(roster_args());
  return print_argv(CLAUDE_BIN(), prompt, opts);
}

namespace {

// Kills the run's process group when the time limit passes, unless cancelled first.
class RunTimer {
 public:
  // Zero or less means no limit: no thread starts, fired() stays false and cancel() has nothing to
  // join. The thread holds its own shared pointer, so the process object outlives the wait.
  RunTimer(int seconds, std::shared_ptr<Process> proc) {
    if (seconds <= 0) return;
    thread_ = std::thread([this, seconds, proc] {
      std::unique_lock lk(mu_);
      // A run that has already ended on its own did not time out.
      if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return cancelled_; }) && proc->alive()) {
        // Set while mu_ is held, as wait_for takes the lock again before it returns. A concurrent
        // cancel() therefore comes either wholly before the kill or wholly after it.
        fired_ = true;
        proc->kill_group(SIGKILL);
      }
    });
  }
  ~RunTimer() { cancel(); }
  // May be called twice, by the run itself and again by the destructor; after the first join the
  // thread is no longer joinable. Once it returns, fired() can no longer change.
  void cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false, fired_ = false;
  std::thread thread_;
};

// Drops a leading label up to the first "]:", so "Stop hook feedback:\n[check]: tests fail" gives
// "tests fail". Text without "]:" is kept, and both are cut to 300 characters.
std::string goal_reason(const std::string& text) {
  auto pos = text.find("]:");
  std::string r = pos == std::string::npos ? text : text.substr(pos + 2);
  return utf8_cut(trim(r), 300);
}

// The live records of a run are cleared once, just before its outcome is written: a written
// outcome may hand the card back to `todo`, and the worker may start its next run at once,
// whose records a later clear would wipe.
struct RunEnd {
  std::string key;
  bool cleared = false;
  // Set after _finish has returned or _bg_resume has succeeded; run_card writes an error outcome
  // only while this is false.
  bool written = false;
  void clear() {
    if (!cleared) _clear_live(key);
    cleared = true;
  }
};

void run_card_inner(long long id, const std::string& key, RunEnd& end) {
  json card;
  {
    auto c = db();
    auto row = c.query_one("SELECT * FROM cards WHERE id=?", {id});
    // With the row gone there is nothing to run or finish; run_card still clears the live records.
    if (!row) return;
    card = *row;
  }
  std::string account = row_text(card, "account");
  if (_ma_enabled()) {
    if (account.empty()) {
      account = _ma_active();
      // Best effort: the local variable already holds the chosen account, so the run goes on under
      // it even if the row cannot be updated.
      try {
        auto c = db();
        c.run("UPDATE cards SET account=? WHERE id=?", {account, id});
      } catch (...) {
      }
    }
    if (account.empty() || account == "main") link_main_sessions();
  }

  std::string resume_sid = row_text(card, "resume_sid");
  std::string goal = row_text(card, "goal");
  // Goal mode belongs to a fresh session. A card that resumes one has its stored goal erased below
  // and runs as an ordinary card.
  bool goal_mode = !trim(goal).empty() && resume_sid.empty();
  if (!resume_sid.empty() && !goal.empty()) {
    auto c = db();
    c.run("UPDATE cards SET goal='' WHERE id=?", {id});
    card["goal"] = "";
  }
  bool compaction = !resume_sid.empty() && trim(row_text(card, "resume_input")) == "/compact";

  std::string prompt = card_prompt(card, goal_mode);
  ProcessOptions opts;
  opts.argv = card_command(card, prompt);
  opts.cwd = WORKDIR();
  opts.env_add = _ma_env(account);
  opts.env_add["ZEM_CARD"] = std::to_string(id);
  if (prompt_via_stdin(prompt)) opts.stdin_text = prompt;
  std::shared_ptr<Process> proc = Process::spawn(opts);
  // The group is on record in the data folder until it has been killed, so the start after
  // a crash of the program can end it.
  record_run(id, proc->pid());
  // The destructor covers exits by exception. The done flag keeps a second call from signalling a
  // group id that the system may have given to other processes by then.
  struct GroupEnd {
    std::shared_ptr<Process> proc;
    bool done = false;
    void end() {
      if (done) return;
      done = true;
      proc->kill_group(SIGKILL);
      forget_run(proc->pid());
    }
    ~GroupEnd() { end(); }
  } group_end{proc};
  register_proc(id, proc);
  // A stop, force done or purge that came before the process was registered found nothing
  // to kill. (A busy database only delays that look until the run's own end.)
  try {
    auto c = db();
    auto st = c.query_one("SELECT status FROM cards WHERE id=?", {id});
    if (!st || row_text(*st, "status") != "running") proc->kill_group(SIGKILL);
  } catch (const DbError& e) {
    if (!e.busy()) throw;
  }

  int timeout_s = run_settings().TIMEOUT;
  // Declared after group_end, so on an exception the timer is joined first and the group killed
  // next. A goal run gets no time limit.
  RunTimer timer(goal_mode ? 0 : timeout_s, proc);
  std::string agent = row_text(card, "agent");
  int turns = 0;
  if (goal_mode) _set_goal_live(key, goal, 0);

  std::string session, reply;
  bool session_stored = false;
  double cost = 0;
  bool result_error = false;
  std::string line;
  while (proc->read_line(line)) {
    auto ev = parse_stream_line(line);
    if (!ev) continue;
    if (!session_stored) {
      std::string sid = json_str(*ev, "session_id");
      if (!sid.empty()) {
        if (session.empty()) session = sid;
        // While another program holds the file the next event tries again; the outcome
        // carries the session anyway.
        try {
          auto c = db();
          // The status test leaves a card alone that was stopped or finished elsewhere in the
          // meantime.
          c.run("UPDATE cards SET session_id=? WHERE id=? AND status='running'", {session, id});
          session_stored = true;
        } catch (const DbError& e) {
          if (!e.busy()) throw;
        }
      }
    }
    std::string type = json_str(*ev, "type");
    if (type == "assistant") {
      AssistantBlocks blocks = read_assistant_blocks(*ev);
      if (goal_mode) {
        // An event counts as one turn however many text blocks it holds, hence the break; an event
        // with tools alone is no turn.
        for (auto& t : blocks.texts)
          if (!trim(t).empty()) {
            _set_goal_live(key, goal, ++turns);
            break;
          }
      }
      for (auto& tu : blocks.tools) {
        _set_live(key, agent, tu.name, _tool_target(tu.name, tu.input));
        if (tu.name == "Task" || tu.name == "Agent") {
          std::string sub = json_str(tu.input, "subagent_type");
          auto bg = tu.input.find("run_in_background");
          // A delegation without a named subagent type is not noted, and a missing
          // run_in_background counts as foreground.
          if (!sub.empty()) note_delegation(key, sub, bg != tu.input.end() && json_truthy(*bg));
        }
      }
    } else if (type == "user" && goal_mode) {
      for (auto& t : read_user_texts(*ev))
        if (starts_with(t, "Stop hook feedback:")) _set_goal_live(key, goal, std::nullopt, goal_reason(t));
    } else if (type == "result") {
      ResultEvent r = read_result_event(*ev);
      reply = r.reply;
      cost = r.cost;
      session = r.session_id;
      result_error = r.is_error;
    }
  }
  int code = proc->wait();
  // Must precede timer.fired() below: joining the thread settles whether the limit was hit.
  timer.cancel();
  group_end.end();

  RunFacts f;
  f.timed_out = timer.fired();
  f.timeout_s = timeout_s;
  f.exit_code = code;
  f.result_error = result_error;
  f.reply = reply;
  f.stderr_text = proc->stderr_text();
  f.compaction = compaction;
  f.prev_question = row_text(card, "question");
  Outcome o = classify_run(f, [&] { return _is_bg_punt(id, reply); });
  end.clear();
  if (o.status == "punt") {
    // On success the card has been handed on, so the worker is woken and _finish is skipped.
    // Otherwise the card goes to review with its reply kept.
    bool resumed = _bg_resume(id, session, reply, cost);
    end.written = resumed;
    if (resumed) {
      notify_todo();
      return;
    }
    _finish(id, "review", reply, cost, session, BG_PUNT_WARNING);
    end.written = true;
    return;
  }
  _finish(id, o.status, o.result, o.add_cost ? cost : 0, session, o.question);
  end.written = true;
  if (o.status == "done" && row_int(card, "sched_id") > 0) {
    // The outcome is written: a failure now would otherwise pass unseen, the schedule left in setup.
    try {
      _arm_schedule_if_ready(id, row_int(card, "sched_id"), reply);
    } catch (const std::exception& e) {
      std::cout << "scheduler error: " << e.what() << std::endl;
    }
  }
}

}  // namespace

void run_card(long long card_id) {
  RunEnd end{live_key(card_id)};
  try {
    run_card_inner(card_id, end.key, end);
  } catch (const std::exception& e) {
    end.clear();
    auto* db_error = dynamic_cast<const DbError*>(&e);
    const char* head = db_error && db_error->busy()
                           ? "[오류] 보드 데이터베이스를 다른 프로그램이 잠그고 있어 실행하지 못했습니다. 다시 시도하세요.\n"
                           : "[오류] ";
    try {
      // An outcome already on the card stands, even if something failed after it was written.
      if (!end.written) _finish(card_id, "error", std::string(head) + e.what());
    } catch (...) {
    }
  } catch (...) {
    end.clear();
    try {
      if (!end.written) _finish(card_id, "error", "[오류] unknown error");
    } catch (...) {
    }
  }
  // Needed for the early return on a missing card; on the other paths the cleared flag makes it a
  // no-op.
  end.clear();
}

}  // namespace quillory
