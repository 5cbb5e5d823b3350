// The board database on a real SQLite file: schema, migration of old files, start-up
// repairs, the lock, and `_finish`.
#include "core/board_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/run_records.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/process.h"

namespace quillory {
namespace {

using test::TestEnv;

const char* INTERRUPTED = "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.";

struct Col {
  std::string name, type, dflt;
  bool operator==(const Col&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Col& c) { return os << c.name << " " << c.type << " " << c.dflt; }

std::vector<Col> columns(const std::string& table) {
  auto c = db();
  std::vector<Col> out;
  for (auto& r : c.query("PRAGMA table_info(" + table + ")"))  // fixed table names from the test
    out.push_back({row_text(r, "name"), row_text(r, "type"), row_text(r, "dflt_value", "-")});
  return out;
}

// Every table's definition and every row, to compare two moments.
json whole_database() {
  auto c = db();
  json out = json::object();
  out["schema"] = c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  for (const char* t : {"cards", "schedules", "categories", "tasks"})
    out[t] = c.query(std::string("SELECT * FROM ") + t + " ORDER BY id");
  return out;
}

// The shape of the oldest files: the first eleven card columns, the first ten schedule columns.
void make_oldest_database(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  Db d(path);
  d.exec(R"SQL(
    CREATE TABLE cards (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, prompt TEXT NOT NULL,
      model TEXT DEFAULT 'sonnet', status TEXT DEFAULT 'todo', result TEXT, cost REAL DEFAULT 0,
      session_id TEXT, created_at REAL, started_at REAL, finished_at REAL);
    CREATE TABLE schedules (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, prompt TEXT NOT NULL,
      model TEXT DEFAULT 'sonnet', kind TEXT DEFAULT 'interval', value TEXT DEFAULT '60',
      enabled INTEGER DEFAULT 1, last_run REAL, next_run REAL, created_at REAL);
    INSERT INTO cards (title, prompt, status, result, cost, session_id, created_at)
      VALUES ('old card', 'old prompt', 'done', 'fine', 0.25, 'sess-old', 1000.5);
    INSERT INTO cards (title, prompt, status, created_at) VALUES ('was running', 'p', 'running', 1001);
    INSERT INTO schedules (title, prompt, kind, value, created_at) VALUES ('nightly', 'np', 'daily', '09:00', 1002);
  )SQL");
}

TEST(BoardDbSchema, FreshDatabaseHasEveryColumnWithItsDefault) {
  TestEnv env;
  EXPECT_TRUE(is_file(paths().DB_PATH));
  std::vector<Col> cards = {
      {"id", "INTEGER", "-"},       {"title", "TEXT", "-"},           {"prompt", "TEXT", "-"},
      {"model", "TEXT", "'sonnet'"}, {"status", "TEXT", "'todo'"},     {"result", "TEXT", "-"},
      {"cost", "REAL", "0"},         {"session_id", "TEXT", "-"},       {"created_at", "REAL", "-"},
      {"started_at", "REAL", "-"},   {"finished_at", "REAL", "-"},      {"agent", "TEXT", "''"},
      {"question", "TEXT", "''"},    {"resume_sid", "TEXT", "''"},      {"resume_input", "TEXT", "''"},
      {"workdir", "TEXT", "''"},     {"permmode", "TEXT", "''"},        {"depends_on", "INTEGER", "0"},
      {"sched_id", "INTEGER", "0"},  {"effort", "TEXT", "''"},          {"archived", "INTEGER", "0"},
      {"pending_input", "TEXT", "''"}, {"account", "TEXT", "''"},       {"task_id", "INTEGER", "0"},
      {"bg_resumes", "INTEGER", "0"}, {"goal", "TEXT", "''"}};
  EXPECT_EQ(columns("cards"), cards);
  std::vector<Col> schedules = {
      {"id", "INTEGER", "-"},          {"title", "TEXT", "-"},        {"prompt", "TEXT", "-"},
      {"model", "TEXT", "'sonnet'"},   {"kind", "TEXT", "'interval'"}, {"value", "TEXT", "'60'"},
      {"enabled", "INTEGER", "1"},     {"last_run", "REAL", "-"},     {"next_run", "REAL", "-"},
      {"created_at", "REAL", "-"},     {"workdir", "TEXT", "''"},     {"ready", "INTEGER", "0"},
      {"effort", "TEXT", "''"}};
  EXPECT_EQ(columns("schedules"), schedules);
  EXPECT_EQ(columns("categories"), (std::vector<Col>{{"id", "INTEGER", "-"}, {"name", "TEXT", "-"},
                                                     {"color", "TEXT", "'#94a3b8'"}, {"created_at", "REAL", "-"}}));
  EXPECT_EQ(columns("tasks"), (std::vector<Col>{{"id", "INTEGER", "-"}, {"title", "TEXT", "-"},
                                                {"detail", "TEXT", "''"}, {"category_id", "INTEGER", "0"},
                                                {"status", "TEXT", "'active'"}, {"created_at", "REAL", "-"},
                                                {"updated_at", "REAL", "-"}}));
  // Ids keep growing after a delete (AUTOINCREMENT), so a #N is never reused.
  long long a = env.add_card({});
  { auto c = db(); c.run("DELETE FROM cards WHERE id=?", {a}); }
  EXPECT_GT(env.add_card({}), a);
}

TEST(BoardDbMigration, OldestFileGainsEveryColumnAndItsWorkingFolder) {
  for (bool claude_home : {true, false}) {
    SCOPED_TRACE(claude_home ? "CLAUDE_HOME set" : "CLAUDE_HOME unset");
    TestEnv env(false);
    std::string stored_wd = (env.root() / "stored-wd").string();
    if (!claude_home) {
      ::unsetenv("CLAUDE_HOME");
      fs::create_directories(env.data());
      std::ofstream(env.data() / "console_config.json") << json{{"workdir", stored_wd}}.dump();
      env.restart(false);
    }
    make_oldest_database(paths().DB_PATH);
    init_db();
    EXPECT_EQ(columns("cards").size(), 26u);
    EXPECT_EQ(columns("schedules").size(), 13u);
    std::string want_wd = claude_home ? env.work().string() : stored_wd;

    json old = env.card(1);
    EXPECT_EQ(old["title"], "old card");
    EXPECT_EQ(old["status"], "done");
    EXPECT_EQ(old["result"], "fine");
    EXPECT_DOUBLE_EQ(old["cost"].get<double>(), 0.25);
    EXPECT_EQ(old["session_id"], "sess-old");
    for (const char* k : {"agent", "question", "resume_sid", "resume_input", "permmode", "effort", "pending_input",
                          "account", "goal"})
      EXPECT_EQ(old[k], "") << k;
    for (const char* k : {"depends_on", "sched_id", "archived", "task_id", "bg_resumes"}) EXPECT_EQ(old[k], 0) << k;
    EXPECT_EQ(old["workdir"], want_wd);

    json was_running = env.card(2);
    EXPECT_EQ(was_running["status"], "error");
    EXPECT_EQ(was_running["result"], INTERRUPTED);
    EXPECT_EQ(was_running["workdir"], want_wd);

    auto c = db();
    auto s = c.query_one("SELECT * FROM schedules WHERE id=1");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["workdir"], want_wd);
    EXPECT_EQ((*s)["ready"], 0);
    EXPECT_EQ((*s)["effort"], "");
    EXPECT_EQ((*s)["kind"], "daily");
    EXPECT_EQ(c.query("SELECT * FROM tasks").size(), 0u);  // the missing tables were created
    EXPECT_EQ(c.query("SELECT * FROM categories").size(), 0u);
  }
}

TEST(BoardDbMigration, HalfMigratedFileGetsTheRestInOrder) {
  TestEnv env(false);
  make_oldest_database(paths().DB_PATH);
  {
    Db d(paths().DB_PATH);
    d.exec("ALTER TABLE cards ADD COLUMN agent TEXT DEFAULT ''; ALTER TABLE cards ADD COLUMN question TEXT DEFAULT '';"
           "ALTER TABLE cards ADD COLUMN resume_sid TEXT DEFAULT ''; UPDATE cards SET agent='writer' WHERE id=1");
  }
  init_db();
  auto cols = columns("cards");
  ASSERT_EQ(cols.size(), 26u);
  EXPECT_EQ(cols[11].name, "agent");
  EXPECT_EQ(cols[14].name, "resume_input");
  EXPECT_EQ(cols[25].name, "goal");
  EXPECT_EQ(env.card(1)["agent"], "writer");
}

TEST(BoardDbRepair, BacklogBecomesTasksAndRunningBecomesError) {
  TestEnv env;
  double before = now_seconds();
  long long untitled = env.add_card({{"title", ""}, {"prompt", "write the report"}, {"status", "backlog"}});
  long long titled = env.add_card({{"title", "Plan"}, {"prompt", "plan it"}, {"status", "backlog"}});
  long long archived = env.add_card({{"title", "old"}, {"prompt", "x"}, {"status", "backlog"}, {"archived", 1}});
  long long run_null = env.add_card({{"status", "running"}, {"result", nullptr}});
  long long run_empty = env.add_card({{"status", "running"}, {"result", ""}});
  long long run_kept = env.add_card({{"status", "running"}, {"result", "half done"}, {"session_id", "s1"}});
  long long todo = env.add_card({{"status", "todo"}});
  long long review = env.add_card({{"status", "review"}, {"result", "asked"}});
  json todo_before = env.card(todo), review_before = env.card(review);
  env.restart();

  std::vector<json> tasks;
  {
    auto c = db();
    tasks = c.query("SELECT * FROM tasks ORDER BY id");
  }
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["title"], "(제목 없음)");
  EXPECT_EQ(tasks[0]["detail"], "write the report");
  EXPECT_EQ(tasks[1]["title"], "Plan");
  EXPECT_EQ(tasks[1]["detail"], "plan it");
  for (auto& t : tasks) {
    EXPECT_EQ(t["category_id"], 0);
    EXPECT_EQ(t["status"], "active");
    EXPECT_GE(t["created_at"].get<double>(), before);
    EXPECT_EQ(t["created_at"], t["updated_at"]);
  }
  for (long long id : {untitled, titled, archived}) {
    EXPECT_EQ(env.card(id)["status"], "backlog") << id;
    EXPECT_EQ(env.card(id)["archived"], 1) << id;
  }

  for (long long id : {run_null, run_empty}) {
    json card = env.card(id);
    EXPECT_EQ(card["status"], "error") << id;
    EXPECT_EQ(card["result"], INTERRUPTED) << id;
    EXPECT_GE(card["finished_at"].get<double>(), before) << id;
  }
  json kept = env.card(run_kept);
  EXPECT_EQ(kept["status"], "error");
  EXPECT_EQ(kept["result"], "half done");
  EXPECT_EQ(kept["session_id"], "s1");
  EXPECT_EQ(env.card(todo), todo_before);
  EXPECT_EQ(env.card(review), review_before);
}

TEST(BoardDbRepair, SecondStartChangesNothing) {
  TestEnv env;
  env.add_card({{"title", ""}, {"status", "backlog"}});
  env.add_card({{"status", "running"}});
  env.add_card({{"status", "done"}, {"workdir", ""}});
  {
    auto c = db();
    c.run("INSERT INTO schedules (title, prompt, created_at) VALUES ('s', 'p', 1)");
  }
  env.restart();  // the first start after the changes repairs them
  json first = whole_database();
  EXPECT_NO_THROW(env.restart());
  EXPECT_EQ(whole_database(), first);
  EXPECT_NO_THROW(init_db());
  EXPECT_EQ(whole_database(), first);
}

using test::mode_of;

TEST(BoardDbFiles, DatabaseAndItsJournalFilesAreOwnerOnly) {
  TestEnv env;
  env.add_card({});  // a write: the -wal and -shm files exist while a connection may open
  Db keep(paths().DB_PATH);
  keep.query("SELECT COUNT(*) FROM cards");
  for (const char* f : {"console.db", "console.db-wal", "console.db-shm"}) {
    ASSERT_TRUE(fs::exists(env.data() / f)) << f;
    EXPECT_EQ(mode_of(env.data() / f), 0600) << f;
  }
  // A file an older version left readable is tightened at the next start.
  ::chmod((env.data() / "console.db").c_str(), 0644);
  env.restart();
  EXPECT_EQ(mode_of(env.data() / "console.db"), 0600);
}

// A process group as a run's CLI would leave it: a leader in a session of its own with a
// child; the leader waits on its input so that it stays until told.
std::unique_ptr<Process> orphan_group() {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 1000 & read x"};
  o.pipe_stdin = true;
  o.discard_output = true;
  return Process::spawn(o);
}

// A record written as a server would, with that server's pid and start time.
void write_record(pid_t pid, long long server_pid, unsigned long long server_start, long long start_shift = 0) {
  fs::create_directories(runs_dir());
  json rec = {{"card", 1},
              {"pid", pid},
              {"pgid", pid},
              {"start", static_cast<long long>(*proc_start_ticks(pid)) + start_shift},
              {"server_pid", server_pid},
              {"server_start", server_start}};
  test::put(fs::path(runs_dir()) / (std::to_string(pid) + ".json"), rec.dump());
}

TEST(BoardDbRepair, RunsOfACrashedServerAreEndedBeforeTheirCardsAreMarked) {
  TestEnv env;
  // A server that is gone: a process that has ended.
  ProcessOptions t;
  t.argv = {"true"};
  auto gone_server = Process::spawn(t);
  pid_t dead = gone_server->pid();
  gone_server->wait();
  unsigned long long self_start = *proc_start_ticks(::getpid());

  auto crashed = orphan_group();       // its server crashed: ended
  auto reused = orphan_group();        // same pid, other start time: not the recorded process
  auto live_server = orphan_group();   // its server still runs: left alone
  auto leaderless = orphan_group();    // leader gone, its child still in the group: ended
  for (auto* p : {&crashed, &reused, &live_server, &leaderless})
    ASSERT_TRUE(test::wait_until([&] { return test::group_alive((*p)->pid()) == 2; }));
  write_record(crashed->pid(), dead, 1);
  write_record(reused->pid(), dead, 1, 1);
  write_record(live_server->pid(), ::getpid(), self_start);
  write_record(leaderless->pid(), dead, 1);
  leaderless->close_stdin();
  ASSERT_TRUE(test::wait_until([&] { return !leaderless->alive(); }));  // reaped; the sleep stays
  ASSERT_EQ(test::group_alive(leaderless->pid()), 1);
  test::put(fs::path(runs_dir()) / "garbage.json", "{not json");
  test::put(fs::path(runs_dir()) / ".77.json.tmp4242", "{\"pid\": ");  // a write cut short
  long long card = env.add_card({{"status", "running"}});

  env.restart();
  EXPECT_TRUE(test::wait_until([&] { return test::group_alive(crashed->pid()) == 0; })) << "crashed";
  EXPECT_TRUE(test::wait_until([&] { return test::group_alive(leaderless->pid()) == 0; })) << "leaderless";
  EXPECT_EQ(test::group_alive(reused->pid()), 2);
  EXPECT_EQ(test::group_alive(live_server->pid()), 2);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(runs_dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{std::to_string(live_server->pid()) + ".json"}));
  EXPECT_EQ(env.card(card)["status"], "error");
  EXPECT_EQ(env.card(card)["result"], INTERRUPTED);
}

class FinishTest : public ::testing::Test {
 protected:
  TestEnv env;
  long long running(const json& extra = json::object()) {
    json f = {{"status", "running"}, {"cost", 0.10}, {"session_id", "sess-1"},
              {"resume_sid", "sess-0"}, {"resume_input", "continue"}};
    f.update(extra);
    return env.add_card(f);
  }
};

TEST_F(FinishTest, EndsARunningCard) {
  long long id = running({{"question", "old question"}});
  double before = now_seconds();
  _finish(id, "review", "the reply", 0.05, "", "which one?");
  json c = env.card(id);
  EXPECT_EQ(c["status"], "review");
  EXPECT_EQ(c["result"], "the reply");
  EXPECT_EQ(c["question"], "which one?");
  EXPECT_NEAR(c["cost"].get<double>(), 0.15, 1e-12);
  EXPECT_EQ(c["session_id"], "sess-1");  // empty keeps the one captured during the run
  EXPECT_EQ(c["resume_sid"], "");
  EXPECT_EQ(c["resume_input"], "");
  EXPECT_GE(c["finished_at"].get<double>(), before);

  long long other = running();
  _finish(other, "done", "ok", 0, "sess-2");
  json d = env.card(other);
  EXPECT_EQ(d["status"], "done");
  EXPECT_EQ(d["session_id"], "sess-2");
  EXPECT_EQ(d["question"], "");  // the default clears an earlier question
  EXPECT_NEAR(d["cost"].get<double>(), 0.10, 1e-12);

  // A card without any stored cost still adds up.
  long long bare = env.add_card({{"status", "running"}, {"cost", nullptr}});
  _finish(bare, "error", "failed", 0.02);
  EXPECT_NEAR(env.card(bare)["cost"].get<double>(), 0.02, 1e-12);
}

TEST_F(FinishTest, LeavesACardTheUserAlreadyMoved) {
  for (const char* status : {"review", "done", "error", "todo"}) {
    SCOPED_TRACE(status);
    long long id = running({{"status", status}, {"result", "stopped by user"}, {"question", "q"}});
    json before = env.card(id);
    _finish(id, "done", "late reply", 0.05, "sess-9", "");
    EXPECT_EQ(env.card(id), before);
  }
  EXPECT_NO_THROW(_finish(999999, "done", "no such card"));
}

TEST_F(FinishTest, PendingMessageHandsOffWhenASessionIsKnown) {
  struct Case {
    const char* name;
    json fields;        // the card before _finish
    std::string sid;    // the session id _finish is given
    std::string status;  // expected after
    std::string resume_sid;
  };
  std::vector<Case> cases = {
      {"running, session stored", {{"pending_input", "and also this"}}, "", "todo", "sess-1"},
      {"running, session from this run", {{"pending_input", "and also this"}, {"session_id", nullptr}}, "sess-new",
       "todo", "sess-new"},
      {"stopped meanwhile", {{"status", "review"}, {"pending_input", "and also this"}}, "sess-x", "todo", "sess-1"},
      {"no session at all", {{"pending_input", "and also this"}, {"session_id", ""}}, "", "done", ""},
      {"nothing pending", {{"pending_input", ""}}, "", "done", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    long long id = running(c.fields);
    _finish(id, "done", "reply", 0.01, c.sid);
    json card = env.card(id);
    EXPECT_EQ(card["status"], c.status);
    EXPECT_EQ(card["resume_sid"], c.resume_sid);
    if (c.status == "todo") {
      EXPECT_EQ(card["resume_input"], "and also this");
      EXPECT_EQ(card["pending_input"], "");
    } else {
      EXPECT_EQ(card["resume_input"], "");
      EXPECT_EQ(card["pending_input"], c.fields["pending_input"]);
    }
  }
}

TEST_F(FinishTest, HandOffWakesTheWorkerLoop) {
  wait_for_todo(0);  // drop an earlier wake-up
  long long id = running({{"pending_input", "more"}});
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_for_todo(10);
    woke = true;
  });
  _finish(id, "done", "reply");
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(env.card(id)["status"], "todo");
}

TEST_F(FinishTest, ShutdownMarksRunningCardsAsInterruptedAndTheirRunsLeaveThem) {
  long long a = running({{"result", "earlier reply"}});
  long long b = running({{"result", nullptr}});
  long long done = env.add_card({{"status", "done"}, {"result", "fine"}});
  json done_before = env.card(done);
  double before = now_seconds();
  EXPECT_EQ(interrupt_running_cards(), 2);
  for (long long id : {a, b}) {
    json c = env.card(id);
    EXPECT_EQ(c["status"], "error");
    EXPECT_EQ(c["result"], INTERRUPTED);
    EXPECT_GE(c["finished_at"].get<double>(), before);
  }
  // The killed run's own end then changes nothing.
  _finish(a, "error", "[중단] 작업이 비정상 종료됐습니다.\n", 0.5);
  EXPECT_EQ(env.card(a)["result"], INTERRUPTED);
  EXPECT_EQ(env.card(done), done_before);
}

TEST(BoardDbLock, OneOperationAtATime) {
  TestEnv env;
  long long id = env.add_card({{"cost", 0}});
  {
    auto c = db();
    std::atomic<bool> got{true};
    std::thread([&] { got = _db_lock().try_lock(); if (got) _db_lock().unlock(); }).join();
    EXPECT_FALSE(got);  // held for the connection's lifetime
  }
  // A read followed by a dependent write, from several threads, loses no update.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([id] {
      for (int i = 0; i < 25; ++i) {
        auto c = db();
        auto row = c.query_one("SELECT cost FROM cards WHERE id=?", {id});
        c.run("UPDATE cards SET cost=? WHERE id=?", {row_real(*row, "cost") + 1, id});
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(env.card(id)["cost"].get<double>(), 100.0);
}

}  // namespace
}  // namespace quillory
