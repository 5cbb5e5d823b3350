#include "engine/board.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "accounts/multi.h"
#include "engine/live.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/strings.h"
#include "workspace/sessions.h"

namespace quillory {
namespace {

constexpr const char* NO_TITLE = "(제목 없음)";
constexpr const char* STOP_QUESTION = "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]";
constexpr const char* FORCED_RESULT = "[사용자가 완료 처리]";
constexpr size_t TITLE_MAX = 40;
constexpr size_t GOAL_MAX = 500;
constexpr const char* BUSY_INTAKE =
    "보드 데이터베이스를 다른 프로그램이 잠그고 있어 카드를 저장하지 못했습니다. 잠시 후 다시 보내세요.";

long long int_or_zero(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  auto v = json_int(*it);
  return v ? *v : 0;
}

std::string first_line(const std::string& text) {
  std::string_view line = text;
  auto nl = line.find('\n');
  if (nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// A card names an account only when it differs from the one runs follow anyway.
std::string intake_account(const std::string& account) {
  if (account.empty() || !_ma_enabled()) return "";
  if (account == _ma_active()) return "";
  return _ma_known_account(account) ? account : "";
}

const char* LIST_SQL =
    "SELECT * FROM cards WHERE workdir=? AND COALESCE(archived,0)=0 ORDER BY id DESC";

}  // namespace

json create_card(const json& body_in) {
  static const json empty = json::object();
  const json& body = body_in.is_object() ? body_in : empty;
  std::string prompt = trim(json_str(body, "prompt"));
  if (prompt.empty()) return {{"error", "prompt required"}};

  std::string title = trim(json_str(body, "title"));
  if (title.empty()) title = utf8_cut(first_line(prompt), TITLE_MAX);
  if (title.empty()) title = NO_TITLE;
  std::string model = json_str(body, "model");
  if (model.empty()) model = run_settings().DEFAULT_MODEL;
  std::string agent = trim(json_str(body, "agent"));
  long long task_id = int_or_zero(body, "task_id");
  std::string perm = json_str(body, "perm");
  if (!is_perm_mode(perm)) perm = "";
  std::string effort = json_str(body, "effort");
  if (!is_effort(effort)) effort = "";
  std::string goal = utf8_cut(trim(json_str(body, "goal")), GOAL_MAX);
  long long depends_on = int_or_zero(body, "depends_on");
  std::string account = intake_account(trim(json_str(body, "account")));
  std::string wd = WORKDIR();

  long long id = 0;
  try {
    double now = now_seconds();
    auto c = db();
    c.begin();
    c.run("INSERT INTO cards (title, prompt, model, agent, status, workdir, permmode, depends_on, "
          "effort, account, task_id, goal, created_at) VALUES (?, ?, ?, ?, 'todo', ?, ?, ?, ?, ?, ?, ?, ?)",
          {title, prompt, model, agent, wd, perm, depends_on, effort, account, task_id, goal, now});
    id = c.last_insert_id();
    if (task_id != 0) c.run("UPDATE tasks SET updated_at=? WHERE id=?", {now, task_id});
    c.commit();
  } catch (const DbError& e) {
    // Another program held the file past the busy wait; nothing was stored.
    if (!e.busy()) throw;
    return {{"error", BUSY_INTAKE}};
  }
  notify_todo();
  return {{"id", id}};
}

namespace {
// The board of `wd` and the version it was read at.
json read_list(const std::string& wd, uint64_t& version) {
  std::vector<json> rows;
  {
    auto c = db();
    version = board_version();
    rows = c.query(LIST_SQL, {wd});
  }
  json out(json::value_t::array);
  out.get_ref<json::array_t&>().reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}
}  // namespace

json list_cards() {
  uint64_t version = 0;
  return read_list(WORKDIR(), version);
}

namespace {

// The list's text for one version of the board and one working folder, shared by every
// poll until the next write; `gen` changes whenever the text does.
struct ListCache {
  uint64_t version = 0;
  std::string workdir;
  std::shared_ptr<const std::string> text;
  uint64_t gen = 0;
};
std::mutex g_list_mu;    // guards g_list
std::mutex g_build_mu;   // one build at a time: polls that find the text stale wait for it
ListCache g_list;

// The cached list when it is at least as new as `version` and of `wd`.
std::optional<CardListText> current_list(uint64_t version, const std::string& wd) {
  std::lock_guard lk(g_list_mu);
  if (!g_list.text || g_list.version < version || g_list.workdir != wd) return std::nullopt;
  return CardListText{g_list.text, g_list.gen};
}

}  // namespace

// A poll never gets a board older than its own arrival: the version is read first, and a
// text is only reused when it was read at that version or later.
CardListText list_cards_cached() {
  uint64_t version = board_version();
  std::string wd = WORKDIR();
  if (auto hit = current_list(version, wd)) return *hit;
  std::lock_guard build(g_build_mu);
  if (auto hit = current_list(version, wd)) return *hit;
  uint64_t read_at = 0;
  auto text = std::make_shared<const std::string>(dump_json(read_list(wd, read_at)));
  std::lock_guard lk(g_list_mu);
  // A write elsewhere (another folder, a task) leaves the text as it was: callers keep
  // their copy, and the compressed forms made of it stay valid.
  if (g_list.text && *g_list.text == *text) text = g_list.text;
  else ++g_list.gen;
  g_list.version = read_at;
  g_list.workdir = wd;
  g_list.text = text;
  return CardListText{text, g_list.gen};
}

std::shared_ptr<const std::string> list_cards_shared() { return list_cards_cached().text; }

std::string list_cards_text() { return *list_cards_shared(); }

json get_card(long long id) {
  std::string wd = WORKDIR();
  auto c = db();
  auto row = c.query_one("SELECT * FROM cards WHERE id=? AND workdir=?", {id, wd});
  return row ? *row : json::object();
}

bool move_card(long long id, const std::string& status) {
  std::string from;
  if (status == "todo") from = "backlog";
  else if (status == "backlog") from = "todo";
  else return false;
  int changed;
  {
    auto c = db();
    changed = c.run("UPDATE cards SET status=? WHERE id=? AND status=?", {status, id, from});
  }
  if (changed && status == "todo") notify_todo();
  return changed > 0;
}

json stop_card(long long id) {
  int changed;
  {
    auto c = db();
    changed = c.run("UPDATE cards SET status='review', finished_at=?, question=? WHERE id=? AND status='running'",
                    {now_seconds(), STOP_QUESTION, id});
  }
  if (!changed) return {{"ok", false}, {"reason", "not running"}};
  // The run's own end then finds the card no longer running and leaves it as it is.
  kill_card_proc(id);
  return {{"ok", true}};
}

bool force_done(long long id) {
  {
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT status FROM cards WHERE id=?", {id});
    if (!row) return false;
    if (row_text(*row, "status") == "done") return true;
    c.run("UPDATE cards SET status='done', finished_at=?, result=CASE WHEN result IS NULL OR result='' "
          "THEN ? ELSE result END WHERE id=?",
          {now_seconds(), FORCED_RESULT, id});
    c.commit();
  }
  kill_card_proc(id);
  return true;
}

json set_depends(long long id, const json& dep_in) {
  long long dep = 0;
  if (auto v = json_int(dep_in)) dep = *v;
  if (dep == id) dep = 0;
  {
    auto c = db();
    c.run("UPDATE cards SET depends_on=? WHERE id=?", {dep, id});
  }
  return {{"ok", true}, {"depends_on", dep}};
}

json attach_task(long long id, const json& task_in) {
  long long task_id = 0;
  if (auto v = json_int(task_in)) task_id = *v;
  std::string wd = WORKDIR();
  auto c = db();
  c.begin();
  int changed = c.run("UPDATE cards SET task_id=? WHERE id=? AND workdir=?", {task_id, id, wd});
  // Only a task that really gained a card moves up in the task list.
  if (changed && task_id != 0) c.run("UPDATE tasks SET updated_at=? WHERE id=?", {now_seconds(), task_id});
  c.commit();
  return {{"ok", true}};
}

json remove_card(long long id) {
  std::string sid;
  {
    std::string wd = WORKDIR();
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT status, sched_id, task_id, session_id FROM cards WHERE id=? AND workdir=?",
                           {id, wd});
    if (!row || row_text(*row, "status") != "done") return {{"ok", false}};
    // Schedule and task records still show the card in the calendar and the timeline.
    if (row_int(*row, "sched_id") > 0 || row_int(*row, "task_id") > 0)
      c.run("UPDATE cards SET archived=1 WHERE id=?", {id});
    else
      c.run("DELETE FROM cards WHERE id=?", {id});
    c.commit();
    sid = row_text(*row, "session_id");
  }
  // A run still winding down for this card (forced done, say) ends with it.
  kill_card_proc(id);
  if (!sid.empty()) hide_session(sid);
  return {{"ok", true}};
}

json purge_card(long long id) {
  std::string sid;
  {
    std::string wd = WORKDIR();
    auto c = db();
    c.begin();
    auto row = c.query_one("SELECT session_id FROM cards WHERE id=? AND workdir=?", {id, wd});
    if (!row) return {{"ok", false}};
    c.run("DELETE FROM cards WHERE id=?", {id});
    c.commit();
    sid = row_text(*row, "session_id");
  }
  // As force done does: the card's run ends with the row, so no CLI goes on without a card
  // (the runner kills its own process too when it finds the row gone at start).
  kill_card_proc(id);
  if (!sid.empty()) hide_session(sid);
  return {{"ok", true}};
}

json clear_done() {
  int deleted = 0;
  {
    std::string wd = WORKDIR();
    auto c = db();
    c.begin();
    c.run("UPDATE cards SET archived=1 WHERE workdir=? AND status='done' AND COALESCE(archived,0)=0 "
          "AND (COALESCE(sched_id,0)>0 OR COALESCE(task_id,0)>0)",
          {wd});
    deleted = c.run("DELETE FROM cards WHERE workdir=? AND status='done' AND COALESCE(sched_id,0)=0 "
                    "AND COALESCE(task_id,0)=0",
                    {wd});
    c.commit();
  }
  int hidden = _hide_sessions(visible_sessions_for_workdir());
  return {{"ok", true}, {"deleted", deleted}, {"hidden", hidden}};
}

}  // namespace quillory
