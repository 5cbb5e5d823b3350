#include "engine/review.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "accounts/multi.h"
#include "engine/live.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/regex.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/conversation.h"
#include "workspace/transcripts.h"

namespace quillory {

const char* const _BG_RESUME_PROMPT =
    "백그라운드로 위임했던 하위 에이전트 작업의 결과를 받아, 원래 요청한 최종 결과물을 완성해 주세요. "
    "결과를 받을 수 없거나 아직 끝나지 않았다면, 다시 위임하지 말고 네가 직접 그 작업을 끝까지 수행해 "
    "최종 결과물을 내주세요.";

const char* const _BG_PUNT_RE =
    "백그라운드|기다려|잠시만|완료되면|이어서 (?:정리|검수|진행)|보고(?:해|드리)"
    "|in the background|report back|will (?:review|report|continue)|running in the background";

const char* const DEFAULT_CONTINUE_TEXT = "이어서 계속 진행해줘.";

namespace {

constexpr size_t PUNT_REPLY_LIMIT = 600;

bool answerable_status(const std::string& s) { return s == "review" || s == "error" || s == "done"; }

bool punt_words(const std::string& text) {
  static const Regex pat(_BG_PUNT_RE, PCRE2_CASELESS);
  return pat.test(text);
}

}  // namespace

bool answer_card(long long id, const std::string& text_in, const std::string& model, const std::string& perm_in,
                 const std::string& effort_in, const std::string& account_in) {
  const std::string text = trim(text_in);
  const std::string perm = is_perm_mode(perm_in) ? perm_in : "";
  const std::string effort = is_effort(effort_in) ? effort_in : "";
  const std::string account = trim(account_in);
  const bool ma = _ma_enabled();
  const bool account_ok = ma && !account.empty() && _ma_known_account(account);

  {
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT status, session_id, account FROM cards WHERE id=?", {id});
    if (!row) return false;
    const std::string status = row_text(*row, "status");
    if (!answerable_status(status)) return false;
    const std::string session = row_text(*row, "session_id");
    std::string new_account = row_text(*row, "account");

    if (!session.empty()) {
      if (text.empty() && status != "error") return false;
      if (account_ok) {
        std::string owner = new_account.empty() ? _ma_account_of_session(session) : new_account;
        if (account != owner && !_ma_migrate_session(session, account).empty()) new_account = account;
      }
      c.run("UPDATE cards SET status='todo', model=CASE WHEN ?='' THEN model ELSE ? END, "
            "permmode=CASE WHEN ?='' THEN permmode ELSE ? END, effort=CASE WHEN ?='' THEN effort ELSE ? END, "
            "account=?, goal='', resume_sid=?, resume_input=?, question='', pending_input='' WHERE id=?",
            {model, model, perm, perm, effort, effort, new_account, session,
             text.empty() ? std::string(DEFAULT_CONTINUE_TEXT) : text, id});
    } else {
      if (status != "error") return false;
      if (account_ok) new_account = account;
      c.run("UPDATE cards SET status='todo', model=CASE WHEN ?='' THEN model ELSE ? END, "
            "permmode=CASE WHEN ?='' THEN permmode ELSE ? END, effort=CASE WHEN ?='' THEN effort ELSE ? END, "
            "account=?, resume_sid='', resume_input='', question='' WHERE id=?",
            {model, model, perm, perm, effort, effort, new_account, id});
    }
    c.commit();
  }
  notify_todo();
  return true;
}

json chat_card(long long id, const std::string& text_in, bool cancel) {
  if (cancel) {
    auto c = db();
    c.begin();
    int n = c.run("UPDATE cards SET pending_input='' WHERE id=?", {id});
    c.commit();
    if (n == 0) return {{"ok", false}, {"reason", "not found"}};
    return {{"ok", true}};
  }
  const std::string text = trim(text_in);
  if (text.empty()) return {{"ok", false}, {"reason", "empty"}};
  auto c = db();
  c.begin();
  // Only a card that is still running takes the message; _finish hands it over at the end.
  int n = c.run("UPDATE cards SET pending_input=? WHERE id=? AND status='running'", {text, id});
  c.commit();
  if (n == 0) return {{"ok", false}, {"reason", "not running"}};
  return {{"ok", true}};
}

json compact_card(long long id) {
  auto compactable = [](const json& row) {
    return answerable_status(row_text(row, "status")) && !row_text(row, "session_id").empty();
  };
  {
    auto c = db();
    auto row = c.query_one("SELECT status, session_id FROM cards WHERE id=?", {id});
    if (!row || !compactable(*row)) return {{"ok", false}};
  }
  // The snapshot reads the conversation outside the lock; a failed one does not stop compaction.
  std::string saved;
  try {
    saved = _save_progress_snapshot(id);
  } catch (...) {
    saved = "";
  }
  {
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT status, session_id FROM cards WHERE id=?", {id});
    if (!row || !compactable(*row)) return {{"ok", false}};
    // The question stays, so the card asks it again once the compaction run ends.
    c.run("UPDATE cards SET status='todo', resume_sid=?, resume_input='/compact' WHERE id=?",
          {row_text(*row, "session_id"), id});
    c.commit();
  }
  notify_todo();
  return {{"ok", true}, {"saved", saved}};
}

bool _is_bg_punt(long long id, const std::string& reply) {
  DelegationState d = delegation_state(live_key(id));
  if (d.has_bg) return true;
  if (d.delegated.empty()) return false;
  if (utf8_length(reply) >= PUNT_REPLY_LIMIT) return false;
  return punt_words(reply);
}

bool _bg_resume(long long id, const std::string& session, const std::string& reply, double cost) {
  if (session.empty()) return false;
  {
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT bg_resumes FROM cards WHERE id=? AND status='running'", {id});
    if (!row || row_int(*row, "bg_resumes") >= _BG_RESUME_CAP) return false;
    int n = c.run(
        "UPDATE cards SET status='todo', result=?, session_id=?, resume_sid=?, resume_input=?, "
        "bg_resumes=COALESCE(bg_resumes,0)+1, cost=COALESCE(cost,0)+?, finished_at=? "
        "WHERE id=? AND status='running'",
        {reply, session, session, std::string(_BG_RESUME_PROMPT), cost, now_seconds(), id});
    c.commit();
    if (n == 0) return false;
  }
  notify_todo();
  return true;
}

std::string _save_progress_snapshot(long long id) {
  json conv = card_conversation(id);
  std::string title;
  {
    auto c = db();
    if (auto row = c.query_one("SELECT title FROM cards WHERE id=?", {id})) title = row_text(*row, "title");
  }
  const std::string n = std::to_string(id);
  if (title.empty()) title = "카드 " + n;
  std::string text = "# 진행상황 백업 — " + title + " (카드 #" + n + ")\n\n" +
                     "> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 이 파일을 claude에게 읽혀(@진행상황/카드" +
                     n + ".md) 이어가게 하세요.\n";
  for (const auto& m : conv["msgs"]) {
    std::string body = trim(json_str(m, "text"));
    if (body.empty()) continue;
    std::string who = json_str(m, "name");
    if (who.empty()) who = json_str(m, "role") == "user" ? "나" : "Claude";
    text += "\n## " + who + "\n" + body + "\n";
  }
  const std::string rel = "진행상황/카드" + n + ".md";
  fs::path dir = fs::path(WORKDIR()) / "진행상황";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!write_file_atomic(dir / ("카드" + n + ".md"), text)) return "";
  return rel;
}

}  // namespace quillory
