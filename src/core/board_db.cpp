#include "core/board_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "core/run_records.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"

namespace quillory {

std::mutex& _db_lock() {
  static std::mutex m;
  return m;
}

const char* const INTERRUPTED_RESULT = "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.";

namespace {
std::atomic<int> g_busy_ms{15000};
}

void set_db_busy_timeout_ms(int ms) { g_busy_ms = ms; }

LockedDb::LockedDb() : DbLockHolder(), Db(paths().DB_PATH) { busy_timeout(g_busy_ms); }

namespace {
std::atomic<uint64_t> g_board_version{1};
}

// Runs before the base classes let the connection and then the lock go.
LockedDb::~LockedDb() {
  if (raw() && sqlite3_total_changes(raw()) > 0) g_board_version.fetch_add(1);
}

uint64_t board_version() { return g_board_version.load(); }

LockedDb db() { return LockedDb(); }

namespace {
std::mutex g_wake_mu;
std::condition_variable g_wake_cv;
bool g_wake = false;
}  // namespace

void notify_todo() {
  {
    std::lock_guard lk(g_wake_mu);
    g_wake = true;
  }
  g_wake_cv.notify_all();
}

void wait_for_todo(double timeout_s) {
  std::unique_lock lk(g_wake_mu);
  g_wake_cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [] { return g_wake; });
  g_wake = false;
}

namespace {

const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS cards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT DEFAULT 'sonnet',
  status TEXT DEFAULT 'todo',
  result TEXT,
  cost REAL DEFAULT 0,
  session_id TEXT,
  created_at REAL,
  started_at REAL,
  finished_at REAL
);
CREATE TABLE IF NOT EXISTS schedules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT DEFAULT 'sonnet',
  kind TEXT DEFAULT 'interval',
  value TEXT DEFAULT '60',
  enabled INTEGER DEFAULT 1,
  last_run REAL,
  next_run REAL,
  created_at REAL
);
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  color TEXT DEFAULT '#94a3b8',
  created_at REAL
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  detail TEXT DEFAULT '',
  category_id INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active',
  created_at REAL,
  updated_at REAL
);
CREATE TABLE IF NOT EXISTS usage_archive (
  key INTEGER PRIMARY KEY,
  day TEXT NOT NULL,
  model TEXT NOT NULL,
  project TEXT NOT NULL,
  session TEXT NOT NULL,
  input INTEGER DEFAULT 0,
  output INTEGER DEFAULT 0,
  cache_read INTEGER DEFAULT 0,
  cache_write INTEGER DEFAULT 0,
  side INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS usage_lines (
  path TEXT NOT NULL,
  day TEXT NOT NULL,
  project TEXT NOT NULL,
  session TEXT NOT NULL,
  msgs INTEGER DEFAULT 0,
  tools INTEGER DEFAULT 0,
  PRIMARY KEY (path, day)
);
)SQL";

// Added by migration, in this order; a column that exists already makes its statement fail.
const char* MIGRATIONS[] = {
    "ALTER TABLE cards ADD COLUMN agent TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN question TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN resume_sid TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN resume_input TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN workdir TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN permmode TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN depends_on INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN sched_id INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN effort TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN archived INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN pending_input TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN account TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN task_id INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN bg_resumes INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN goal TEXT DEFAULT ''",
    "ALTER TABLE schedules ADD COLUMN workdir TEXT DEFAULT ''",
    "ALTER TABLE schedules ADD COLUMN ready INTEGER DEFAULT 0",
    "ALTER TABLE schedules ADD COLUMN effort TEXT DEFAULT ''",
};

}  // namespace

void init_db() {
  std::error_code ec;
  fs::create_directories(fs::path(paths().DB_PATH).parent_path(), ec);
  // Made owner-only before SQLite first opens it: its -wal and -shm files take its mode.
  int fd = ::open(paths().DB_PATH.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // Runs a crashed server left behind end before their cards are marked as interrupted.
  end_orphan_runs();
  auto c = db();
  // Another database file may be behind the same version (a fresh data folder).
  g_board_version.fetch_add(1);
  c.exec("PRAGMA journal_mode=WAL");
  c.exec(SCHEMA);
  for (const char* m : MIGRATIONS) c.try_exec(m);
  c.begin();
  std::string wd = env_or("CLAUDE_HOME");
  if (wd.empty()) wd = WORKDIR();
  c.run("UPDATE cards SET workdir=? WHERE workdir IS NULL OR workdir=''", {wd});
  c.run("UPDATE schedules SET workdir=? WHERE workdir IS NULL OR workdir=''", {wd});
  double now = now_seconds();
  for (auto& card : c.query("SELECT id, title, prompt FROM cards WHERE status='backlog' AND "
                            "(archived IS NULL OR archived=0)")) {
    std::string title = row_text(card, "title");
    if (title.empty()) title = "(제목 없음)";
    c.run("INSERT INTO tasks (title, detail, category_id, status, created_at, updated_at) "
          "VALUES (?, ?, 0, 'active', ?, ?)",
          {title, row_text(card, "prompt"), now, now});
    c.run("UPDATE cards SET archived=1 WHERE id=?", {row_int(card, "id")});
  }
  c.run("UPDATE cards SET status='error', finished_at=?, result=CASE WHEN result IS NULL OR "
        "result='' THEN ? ELSE result END WHERE status='running'",
        {now, INTERRUPTED_RESULT});
  c.commit();
}

namespace {

std::mutex g_finish_mu;
std::function<void(long long, const std::string&)> g_on_finish;

// The status the card was left in, or "" when it was no longer running.
std::string finish_once(long long card_id, const std::string& status, const std::string& result, double cost,
                        const std::string& session_id, const std::string& question) {
  auto c = db();
  c.begin();
  int changed = c.run("UPDATE cards SET status=?, result=?, question=?, cost=COALESCE(cost,0)+?, "
        "session_id=CASE WHEN ?='' THEN session_id ELSE ? END, resume_sid='', resume_input='', "
        "finished_at=? WHERE id=? AND status='running'",
        {status, result, question, cost, session_id, session_id, now_seconds(), card_id});
  // The hand-off reads the row as just written; one transaction keeps it to one disk sync.
  std::string left = changed > 0 ? status : "";
  auto row = c.query_one("SELECT pending_input, session_id FROM cards WHERE id=?", {card_id});
  if (row) {
    std::string pending = row_text(*row, "pending_input"), sid = row_text(*row, "session_id");
    if (!pending.empty() && !sid.empty()) {
      c.run("UPDATE cards SET status='todo', resume_sid=?, resume_input=?, pending_input='' WHERE id=?",
            {sid, pending, card_id});
      if (!left.empty()) left = "todo";
    }
  }
  c.commit();
  return left;
}

}  // namespace

void _finish(long long card_id, const std::string& status, const std::string& result, double cost,
             const std::string& session_id, const std::string& question) {
  // The lock is given up between tries, so the rest of the program goes on meanwhile.
  double pause = 0.1;
  bool logged = false;
  std::string left;
  for (;;) {
    try {
      left = finish_once(card_id, status, result, cost, session_id, question);
      break;
    } catch (const DbError& e) {
      if (!e.busy()) throw;
      if (!logged)
        std::cerr << "board database busy; card " << card_id << " keeps its outcome until the lock goes ("
                  << e.what() << ")" << std::endl;
      logged = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
      pause = std::min(pause * 2, 5.0);
    }
  }
  notify_todo();
  if (left.empty()) return;
  std::function<void(long long, const std::string&)> fn;
  {
    std::lock_guard lk(g_finish_mu);
    fn = g_on_finish;
  }
  if (!fn) return;
  try {
    fn(card_id, left);
  } catch (const std::exception& e) {
    std::cerr << "card " << card_id << " finish listener: " << e.what() << std::endl;
  }
}

void on_card_finished(std::function<void(long long, const std::string&)> fn) {
  std::lock_guard lk(g_finish_mu);
  g_on_finish = std::move(fn);
}

int interrupt_running_cards() {
  auto c = db();
  return c.run("UPDATE cards SET status='error', finished_at=?, result=? WHERE status='running'",
               {now_seconds(), INTERRUPTED_RESULT});
}

}  // namespace quillory
