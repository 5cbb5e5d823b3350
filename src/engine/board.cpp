#include "engine/board.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>

#include "accounts/multi.h"
#include "engine/live.h"
#include "server/board_db.h"
#include "server/settings.h"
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

bool one_of(const std::string& s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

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
  json rec = settings_snapshot();
  std::string active = json_str(rec, "ma_active");
  if (active.empty()) active = "main";
  if (account == active) return "";
  if (account == "main") return account;
  auto it = rec.find("ma_accounts");
  if (it != rec.end() && it->is_array())
    for (auto& a : *it)
      if (a.is_object() && json_str(a, "id") == account) return account;
  return "";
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
  if (!one_of(perm, PERM_MODES)) perm = "";
  std::string effort = json_str(body, "effort");
  if (!one_of(effort, EFFORTS)) effort = "";
  std::string goal = utf8_cut(trim(json_str(body, "goal")), GOAL_MAX);
  long long depends_on = int_or_zero(body, "depends_on");
  std::string account = intake_account(trim(json_str(body, "account")));
  std::string wd = WORKDIR();

  long long id = 0;
  {
    double now = now_seconds();
    auto c = db();
    c.begin();
    c.run("INSERT INTO cards (title, prompt, model, agent, status, workdir, permmode, depends_on, "
          "effort, account, task_id, goal, created_at) VALUES (?, ?, ?, ?, 'todo', ?, ?, ?, ?, ?, ?, ?, ?)",
          {title, prompt, model, agent, wd, perm, depends_on, effort, account, task_id, goal, now});
    id = c.last_insert_id();
    if (task_id != 0) c.run("UPDATE tasks SET updated_at=? WHERE id=?", {now, task_id});
    c.commit();
  }
  notify_todo();
  return {{"id", id}};
}

json list_cards() {
  std::string wd = WORKDIR();
  std::vector<json> rows;
  {
    auto c = db();
    rows = c.query(LIST_SQL, {wd});
  }
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

namespace {

// The cells of one query result, copied out under the lock so the JSON is written after it.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  size_t off = 0, len = 0;  // text in the arena
};

struct Table {
  std::vector<std::string> names;
  std::vector<Cell> cells;  // row after row
  std::string arena;
};

void copy_table(Db& c, const char* sql, const std::string& text_param, Table& t) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.raw(), sql, -1, &raw, nullptr) != SQLITE_OK)
    throw DbError(std::string("prepare: ") + sqlite3_errmsg(c.raw()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_text(st.get(), 1, text_param.data(), static_cast<int>(text_param.size()), SQLITE_TRANSIENT);
  t.names.clear();
  t.cells.clear();
  t.arena.clear();
  int ncol = sqlite3_column_count(st.get());
  for (int k = 0; k < ncol; ++k) t.names.emplace_back(sqlite3_column_name(st.get(), k));
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    for (int k = 0; k < ncol; ++k) {
      Cell cell;
      cell.type = sqlite3_column_type(st.get(), k);
      if (cell.type == SQLITE_INTEGER) {
        cell.i = sqlite3_column_int64(st.get(), k);
      } else if (cell.type == SQLITE_FLOAT) {
        cell.d = sqlite3_column_double(st.get(), k);
      } else if (cell.type != SQLITE_NULL) {
        const unsigned char* p = sqlite3_column_text(st.get(), k);
        cell.len = static_cast<size_t>(sqlite3_column_bytes(st.get(), k));
        cell.off = t.arena.size();
        if (p) t.arena.append(reinterpret_cast<const char*>(p), cell.len);
        else cell.len = 0;
      }
      t.cells.push_back(cell);
    }
  }
  if (rc != SQLITE_DONE) throw DbError(std::string("step: ") + sqlite3_errmsg(c.raw()));
}

// Length of the well-formed UTF-8 sequence at s (0 when it is not one) and, when it is not,
// how many bytes the broken sequence spans before the byte that broke it.
size_t utf8_seq(const unsigned char* s, size_t n, size_t& bad) {
  unsigned char b = s[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) need = 2;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n) {  // cut off by the end of the text
      bad = n;
      return 0;
    }
    unsigned char c = s[k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// True when none of the 8 bytes needs a second look: all ASCII, none below 0x20, no quote
// and no backslash.
inline bool plain8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  uint64_t q = w ^ (ONES * '"'), b = w ^ (ONES * '\\');
  uint64_t special = (w - ONES * 0x20) | (q - ONES) | (b - ONES);
  return ((special & ~w) | w) & HIGH ? false : true;
}

// A JSON string the way dump_json writes it: non-ASCII kept, control characters escaped,
// and each broken UTF-8 sequence replaced by U+FFFD.
void put_string(std::string& out, const char* text, size_t n) {
  static const char HEX[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    while (i + 8 <= n && plain8(s + i)) i += 8;
    if (i >= n) break;
    unsigned char b = s[i];
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      // Hangul and most other scripts: a three-byte sequence outside the special leads.
      if ((b & 0xF0) == 0xE0 && b != 0xE0 && b != 0xED && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 &&
          (s[i + 2] & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      size_t bad = 0;
      size_t k = utf8_seq(s + i, n - i, bad);
      if (k) {
        i += k;
        continue;
      }
      out.append(text + start, i - start);
      out.append("\xEF\xBF\xBD");
      i += bad;
      start = i;
      continue;
    }
    out.append(text + start, i - start);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', HEX[b >> 4], HEX[b & 15]};
        out.append(u, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(text + start, n - start);
  out.push_back('"');
}

void put_cell(std::string& out, const Table& t, const Cell& c) {
  char buf[32];
  switch (c.type) {
    case SQLITE_NULL: out.append("null"); return;
    case SQLITE_INTEGER: {
      auto r = std::to_chars(buf, buf + sizeof buf, c.i);
      out.append(buf, r.ptr);
      return;
    }
    case SQLITE_FLOAT: {
      if (!std::isfinite(c.d)) {
        out.append("null");
        return;
      }
      auto r = std::to_chars(buf, buf + sizeof buf, c.d);
      std::string_view v(buf, static_cast<size_t>(r.ptr - buf));
      out.append(v);
      if (v.find_first_of(".e") == std::string_view::npos) out.append(".0");
      return;
    }
    default: put_string(out, t.arena.data() + c.off, c.len);
  }
}

}  // namespace

namespace {

// One read of the board, serialised; only the batch leader (one at a time) runs it, so the
// buffers can be shared and kept between polls instead of being faulted in afresh.
std::string build_list_text() {
  static Table t;
  std::string wd = WORKDIR();
  {
    auto c = db();
    copy_table(c, LIST_SQL, wd, t);
  }
  size_t ncol = t.names.size();
  // Keys in the order the JSON objects of the other answers use.
  std::vector<size_t> order(ncol);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.names[a] < t.names[b]; });
  std::vector<std::string> keys(ncol);
  for (size_t k = 0; k < ncol; ++k) {
    put_string(keys[k], t.names[k].data(), t.names[k].size());
    keys[k].push_back(':');
  }
  std::string out;
  out.reserve(t.arena.size() + t.arena.size() / 16 + t.cells.size() * 24 + 16);
  out.push_back('[');
  size_t rows = ncol ? t.cells.size() / ncol : 0;
  for (size_t r = 0; r < rows; ++r) {
    if (r) out.push_back(',');
    out.push_back('{');
    for (size_t k = 0; k < ncol; ++k) {
      size_t col = order[k];
      if (k) out.push_back(',');
      out.append(keys[col]);
      put_cell(out, t, t.cells[r * ncol + col]);
    }
    out.push_back('}');
  }
  out.push_back(']');
  // After an unusually large board, do not keep that much memory.
  if (t.arena.capacity() > (64u << 20)) t = Table();
  return out;
}

// Concurrent polls share reads: requests that arrive while a read is going on join the next
// batch, and that batch's read starts only after all of them arrived, so every answer
// still shows the board as it was after its own request came in.
struct ListBatch {
  std::shared_ptr<const std::string> text;
  std::exception_ptr error;
  bool done = false;
};
std::mutex g_list_mu;
std::condition_variable g_list_cv;
bool g_list_running = false;
std::shared_ptr<ListBatch> g_list_next;  // not started yet; new requests join it

}  // namespace

std::shared_ptr<const std::string> list_cards_shared() {
  std::unique_lock lk(g_list_mu);
  if (!g_list_next) g_list_next = std::make_shared<ListBatch>();
  std::shared_ptr<ListBatch> mine = g_list_next;
  while (!mine->done) {
    if (!g_list_running && g_list_next == mine) {
      g_list_running = true;
      g_list_next = nullptr;
      lk.unlock();
      std::shared_ptr<const std::string> text;
      std::exception_ptr error;
      try {
        text = std::make_shared<const std::string>(build_list_text());
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      mine->text = std::move(text);
      mine->error = error;
      mine->done = true;
      g_list_running = false;
      g_list_cv.notify_all();
      break;
    }
    g_list_cv.wait(lk);
  }
  if (mine->error) std::rethrow_exception(mine->error);
  return mine->text;
}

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
