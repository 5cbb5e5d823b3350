// The real `quillory` program: banner, serving, a second copy on the same port, interrupt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/sqlite.h"

namespace quillory {
namespace {

using test::TestEnv;
using test::wait_until;

// The program sits in the build folder, one level above the test programs.
std::string program_path() {
  // A non-empty QUILLORY_PROGRAM wins over the location derived from the test binary.
  std::string from_env = env_or("QUILLORY_PROGRAM");
  if (!from_env.empty()) return from_env;
  std::error_code ec;
  // The link names the running test binary, and two parent_path() steps lead up: /b/tests/app_test
  // gives /b, so the result is /b/quillory. The error_code form does not throw; if the link cannot
  // be read, exe is empty and the result is the bare relative name "quillory".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "quillory").string();
}

// Binds a loopback socket to port 0 so that the kernel picks an unused port, reads the number back
// and closes the socket, because the program under test has to bind that port itself. Nothing
// reserves the number after the return. A result of 0 means failure.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // getsockname runs only after a successful bind and overwrites `a`, which until then holds port
  // 0, with the port the kernel chose.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  // The port is stored in network byte order, so it has to be swapped to the host's order before
  // it is used as a number.
  return ntohs(a.sin_port);
}

// A running copy of the program whose standard output is collected line by line.
class Program {
 public:
  // The reader thread is started in the constructor body, not in the initializer list, because it
  // uses mu_, cv_, lines_ and eof_, which are declared after reader_ and so are initialised after
  // it.
  explicit Program(const ProcessOptions& o) : proc_(Process::spawn(o)) {
    reader_ = std::thread([this] {
      std::string line;
      // The blocking read happens without the lock, so waiting tests can look at lines_ while the
      // program is silent. The lock is held just for the append and the notification.
      while (proc_->read_line(line)) {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      // eof_ is set under the same mutex that the waiters check it with, so a waiter cannot miss
      // the change between its check and its sleep.
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // The kill has to come before the join: the reader leaves its loop when read_line reports the
  // end, and a program that still runs would keep it blocked. Without the join, destroying a
  // joinable std::thread would terminate the whole test binary.
  ~Program() {
    proc_->kill_group(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  // Waits until at least n lines arrived or output ended.
  std::vector<std::string> lines(size_t n, double timeout_s = 20) {
    // A timeout is not reported. The returned copy holds whatever has arrived, which can be fewer
    // or more than n lines, so callers check its size before indexing.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return lines_.size() >= n || eof_; });
    return lines_;
  }
  // Waits for the output to end but does nothing to end it; the tests send a signal first. After a
  // timeout it returns the lines collected so far.
  std::vector<std::string> until_end(double timeout_s = 20) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return eof_; });
    return lines_;
  }
  Process& proc() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Guarded by mu_ like lines_, and not reset once set.
  bool eof_ = false;
};

class ProgramTest : public ::testing::Test {
 protected:
  TestEnv env{false};
  // Declared after env because its initialiser asks env for the root folder, and members are
  // initialised in order of declaration.
  fs::path opened_log = env.root() / "opened.txt";
  // Builds the arguments and environment for one start of the program. Data, home and work folders
  // all come from env, so a test can inspect the files the program wrote. The port is text, which
  // lets a test pass something that is not a number.
  ProcessOptions options(const std::string& port) {
    // A stand-in for the desktop's browser opener that only notes what it was asked to open.
    fs::path bin = env.root() / "opener";
    fs::create_directories(bin);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before anything can run it. It appends its first argument and a newline, which is why
    // the tests compare the log with url + "\n".
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED_LOG\"\n";
    // A PATH lookup passes over files that are not executable.
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ProcessOptions o;
    o.argv = {program_path()};
    // The opener's folder goes in front of the inherited PATH, so its xdg-open is found before a
    // real one, while the remaining folders can still supply the fake claude.
    o.env_add = {{"QUILLORY_PORT", port},
                 {"QUILLORY_DATA", env.data().string()},
                 {"HOME", env.home().string()},
                 {"CLAUDE_HOME", env.work().string()},
                 {"OPENED_LOG", opened_log.string()},
                 {"PATH", bin.string() + ":" + env_or("PATH")}};
    return o;
  }
};

TEST_F(ProgramTest, ServesPrintsBannerYieldsToARunningCopyAndStopsOnInterrupt) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string bin = (env.root() / "bin" / "claude").string();  // the stand-in, found on PATH

  Program first(options(std::to_string(port)));
  // The banner is eight lines long when the CLI was found, so this returns as soon as it is
  // complete.
  auto out = first.lines(8);
  ASSERT_GE(out.size(), 8u) << first.proc().stderr_text();
  std::string rule(54, '=');
  EXPECT_EQ(out[0], rule);
  EXPECT_EQ(out[1], " Quillory  →  " + url);
  EXPECT_EQ(out[2], rule);
  EXPECT_EQ(out[3], " 엔진     : " + bin);
  EXPECT_EQ(out[4], " 작업폴더 : " + env.work().string());
  EXPECT_EQ(out[5], " 동시상한 : 무제한   (비용 상한 없음 — 구독제)");
  EXPECT_EQ(out[6], " 종료     : Ctrl+C");
  EXPECT_EQ(out[7], rule);

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json cfg = parse_json_or(res->body, json());
  EXPECT_EQ(cfg["workdir"], env.work().string());
  EXPECT_EQ(cfg["claude_bin"], bin);
  EXPECT_EQ(cfg["version"], "2.9.0");
  EXPECT_TRUE(is_file(env.data() / "console.db"));

  // A card the first copy is running right now.
  long long running_id = 0;
  {
    // Written straight into the program's database, with no process behind it. A start that
    // reached the recovery of interrupted cards would turn this row into "error", as the kill test
    // below shows, so an unchanged row proves that the second copy stopped before that. The block
    // closes the connection before the second copy starts.
    Db d((env.data() / "console.db").string());
    d.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES ('t', 'p', 'running', ?, 1)",
          {env.work().string()});
    running_id = d.last_insert_id();
  }

  // A second copy on the same port says so, opens the page and leaves without serving or
  // touching the board.
  RunResult second = run_capture(options(std::to_string(port)), 20);
  // The second copy has to exit by itself; had it begun to serve, it would have run into the 20
  // second limit.
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "Quillory가 이미 실행 중입니다 → " + url + " (페이지를 엽니다)");
  // The opener is a process of its own and may write after the second copy has exited, so its log
  // is polled. The comparison is with exactly one line, and a log that does not exist yet counts
  // as empty.
  ASSERT_TRUE(wait_until([&] { return read_file(opened_log).value_or("") == url + "\n"; }, 20))
      << read_file(opened_log).value_or("<not opened>");
  {
    Db d((env.data() / "console.db").string());
    auto row = d.query_one("SELECT status, result FROM cards WHERE id=?", {running_id});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], "running");
    EXPECT_TRUE((*row)["result"].is_null());
  }
  // The first copy still answers.
  res = cli.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // An interrupt from the keyboard ends it with an empty line and "종료".
  ASSERT_EQ(::kill(first.proc().pid(), SIGINT), 0);
  auto all = first.until_end();
  // Exit code 0 shows that the program handled the signal. A death by signal would show up as a
  // negative number, as with -SIGKILL in the kill test.
  EXPECT_EQ(first.proc().wait(), 0);
  // Eight banner lines plus the empty line and the farewell make ten. The check also keeps the
  // index size() - 2 in range.
  ASSERT_GE(all.size(), 10u);
  EXPECT_EQ(all[all.size() - 2], "");
  EXPECT_EQ(all.back(), "종료");
}

TEST_F(ProgramTest, RestartRunsTheProgramAgainInTheSameProcessOnTheSamePort) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  ASSERT_GT(port, 0);
  Program prog(options(std::to_string(port)));
  ASSERT_GE(prog.lines(8).size(), 8u) << prog.proc().stderr_text();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto res = cli.Post("/api/restart", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(parse_json_or(res->body, json()), json({{"ok", true}}));
  // The new run prints its banner again, in the same process, and serves the same port.
  auto out = prog.lines(16);
  // Two banners of eight lines make sixteen. The second begins at index 8 with its rule, so its
  // address line is index 9.
  ASSERT_GE(out.size(), 16u) << prog.proc().stderr_text();
  EXPECT_EQ(out[9], " Quillory  →  http://127.0.0.1:" + std::to_string(port));
  // The pid is the one from the first start, so the restart replaced the program inside that
  // process and did not spawn a new one.
  EXPECT_TRUE(test::pid_alive(prog.proc().pid()));
  // Polled, and with a new client for each try, since the banner alone does not prove that
  // requests are answered yet and the earlier connection belonged to the previous run.
  EXPECT_TRUE(wait_until([&] {
    httplib::Client again("127.0.0.1", port);
    auto r = again.Get("/api/config");
    return r && r->status == 200;
  }));
}

TEST_F(ProgramTest, PortHeldByAnotherProgramIsNamedAsSuch) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  // Another program on the port, answering even the settings path, but not as this one does.
  httplib::Server other;
  other.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"name\": \"something else\"}", "application/json");
  });
  // Binding is done before the thread starts, so the port is known and already taken when the
  // program is launched.
  int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  RunResult r = run_capture(options(std::to_string(port)), 20);
  // run_capture has returned by now, so the other server is no longer needed. stop() has to
  // precede join(), because the thread stays inside listen_after_bind() until the server is
  // stopped.
  other.stop();
  serving.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "포트 " + std::to_string(port) + "을(를) 다른 프로그램이 쓰고 있습니다 → " + url +
                       " (QUILLORY_PORT로 다른 포트를 고를 수 있습니다)");
  EXPECT_TRUE(wait_until([&] { return read_file(opened_log).value_or("") == url + "\n"; }, 20));
  // No database means that the program gave up on the port before it opened the board.
  EXPECT_FALSE(fs::exists(env.data() / "console.db"));
}

TEST_F(ProgramTest, MissingCliIsNamedInTheBannerAndTheSettings) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  ProcessOptions o = options(std::to_string(port));
  // Replaces the PATH set by options() altogether: the folder of the fake claude drops out, while
  // the opener's folder stays in front.
  o.env_add["PATH"] = (env.root() / "opener").string() + ":/usr/bin:/bin";  // no stand-in
  Program prog(o);
  // Nine lines instead of eight: the list of searched places follows the engine line and moves the
  // work folder from index 4 to index 5.
  auto out = prog.lines(9);
  ASSERT_GE(out.size(), 9u) << prog.proc().stderr_text();
  EXPECT_EQ(out[3], " 엔진     : ⚠️ claude 도구를 찾지 못했습니다 — 설치하기 전에는 카드를 실행할 수 없습니다");
  std::string home = env.home().string();
  // The places under the home folder are built from the HOME that options() passes, so they point
  // into the test's own folders.
  EXPECT_EQ(out[4], " 찾아본 곳: PATH, " + home + "/.claude/local/claude, " + home + "/.local/bin/claude, " +
                        "/opt/homebrew/bin/claude, /usr/local/bin/claude, " + home + "/.npm-global/bin/claude, " + home +
                        "/.volta/bin/claude, /usr/local/lib/node_modules/.bin/claude");
  EXPECT_EQ(out[5], " 작업폴더 : " + env.work().string());
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get("/api/config");
  ASSERT_TRUE(res);
  json cfg = parse_json_or(res->body, json());
  EXPECT_EQ(cfg["claude_found"], false);
  EXPECT_EQ(cfg["claude_bin"], "");
}

// The program with running cards of the stand-in: each run hangs with a grandchild in its
// group, as a long tool call would.
class ProgramRuns : public ProgramTest {
 protected:
  // Prepares the script that the fake CLI follows: start a grandchild, print a text, then hang.
  // The paths reach the CLI through run_options(), by way of the program's environment.
  void SetUp() override {
    scenario_ = test::write_scenario(env.root(), {{"steps", {{{"grandchild", true}}, {{"text", "일하는 중"}}, {{"hang", true}}}}});
    log_ = (env.root() / "fake.log").string();
  }
  // A safety net for a failed test, since these runs do not end by themselves. A negative pid
  // makes kill() signal the whole process group, grandchild included.
  void TearDown() override {
    for (pid_t g : groups_)
      if (test::group_alive(g) > 0) ::kill(-g, SIGKILL);
  }
  ProcessOptions run_options(int port) {
    ProcessOptions o = options(std::to_string(port));
    o.env_add["FAKE_CLAUDE_SCENARIO"] = scenario_;
    o.env_add["FAKE_CLAUDE_LOG"] = log_;
    return o;
  }
  // Cards put straight into the board; the worker loop of the running program picks them.
  std::vector<long long> add_todo_cards(int n) {
    std::vector<long long> ids;
    // Opens the file that the running program created, so the tests call this after they have seen
    // the banner.
    Db d((env.data() / "console.db").string());
    for (int i = 0; i < n; ++i) {
      d.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES ('t', 'p', 'todo', ?, 1)",
            {env.work().string()});
      ids.push_back(d.last_insert_id());
    }
    return ids;
  }
  // Waits until every card's run has started with its grandchild; returns their groups.
  std::vector<pid_t> wait_runs(const std::vector<long long>& ids) {
    std::vector<pid_t> groups;
    for (long long id : ids) {
      json line;
      // The assignment inside the condition keeps the log line that ended the wait. If none came,
      // the failure is recorded and the card is skipped, because reading "pgid" from null would
      // throw. The result can therefore be shorter than ids, and callers check its size.
      EXPECT_TRUE(wait_until([&] { return !(line = test::fake_log_for(log_, id)).is_null(); }, 20)) << id;
      if (line.is_null()) continue;
      pid_t g = line["pgid"].get<pid_t>();
      // Two members are the CLI itself and its grandchild.
      EXPECT_TRUE(wait_until([&] { return test::group_alive(g) >= 2; }, 10)) << id;
      groups.push_back(g);
      // Remembered for TearDown as well, so a later failed assertion does not leave the group
      // running.
      groups_.push_back(g);
    }
    return groups;
  }
  // Opens a new connection for each call and so sees what the program has committed. A missing row
  // gives a null json.
  json card(long long id) {
    Db d((env.data() / "console.db").string());
    return d.query_one("SELECT status, result FROM cards WHERE id=?", {id}).value_or(json());
  }
  std::string scenario_, log_;
  std::vector<pid_t> groups_;
};

// Expected both after a crash, where the next start writes it, and after an orderly shutdown,
// where the stopping program does.
const char* INTERRUPTED = "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.";

TEST_F(ProgramRuns, KillNineLeavesNoRunAliveAfterTheNextStart) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  std::vector<pid_t> groups;
  std::vector<long long> ids;
  {
    // Leaving this block destroys `first`. The cards and groups are declared outside because they
    // are examined after the crash.
    Program first(run_options(port));
    ASSERT_GE(first.lines(8).size(), 8u) << first.proc().stderr_text();
    ids = add_todo_cards(3);
    groups = wait_runs(ids);
    ASSERT_EQ(groups.size(), 3u);
    // The signal goes to the program's pid alone and cannot be caught, so the program gets no
    // chance to end its runs or update the cards.
    ASSERT_EQ(::kill(first.proc().pid(), SIGKILL), 0);
    first.until_end();
    EXPECT_EQ(first.proc().wait(), -SIGKILL);
  }
  // The crash itself leaves the runs going, in sessions of their own.
  for (pid_t g : groups) EXPECT_GE(test::group_alive(g), 1) << g;

  Program second(run_options(port));
  ASSERT_GE(second.lines(8).size(), 8u) << second.proc().stderr_text();
  // Ending the leftover groups may take a moment after the banner, hence the polling.
  for (pid_t g : groups) EXPECT_TRUE(wait_until([&] { return test::group_alive(g) == 0; }, 10)) << "group " << g;
  for (long long id : ids) {
    json c = card(id);
    EXPECT_EQ(c["status"], "error") << id;
    EXPECT_EQ(c["result"], INTERRUPTED) << id;
  }
  // The folder has to exist as well as be empty, since is_empty() throws for a missing path.
  EXPECT_TRUE(fs::is_empty(env.data() / "runs"));
}

TEST_F(ProgramRuns, ShutdownEndsRunningCardsAsInterrupted) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  Program prog(run_options(port));
  ASSERT_GE(prog.lines(8).size(), 8u) << prog.proc().stderr_text();
  auto ids = add_todo_cards(2);
  auto groups = wait_runs(ids);
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(::kill(prog.proc().pid(), SIGTERM), 0);
  prog.until_end();
  EXPECT_EQ(prog.proc().wait(), 0);
  // Read without polling: the program has exited, so the interrupted state must have been stored
  // before that.
  for (long long id : ids) {
    json c = card(id);
    EXPECT_EQ(c["status"], "error") << id;
    EXPECT_EQ(c["result"], INTERRUPTED) << id;
  }
  for (pid_t g : groups) EXPECT_TRUE(wait_until([&] { return test::group_alive(g) == 0; }, 10)) << "group " << g;
}

TEST_F(ProgramRuns, ShutdownEndsALoginStillWaitingForTheBrowser) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  int port = free_port();
  Program prog(run_options(port));
  ASSERT_GE(prog.lines(8).size(), 8u) << prog.proc().stderr_text();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto res = cli.Post("/api/claude-login", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(parse_json_or(res->body, json()), json({{"ok", true}}));
  json login;
  // The whole argument list has to match. A log line without "argv" yields null here and is passed
  // over.
  auto is_login = [](const json& l) { return l.value("argv", json()) == json({"auth", "login", "--claudeai"}); };
  ASSERT_TRUE(wait_until([&] {
    for (auto& l : test::fake_log_lines(log_))
      if (is_login(l)) login = l;
    return !login.is_null();
  }, 20));
  long long pid = login["pid"].get<long long>();
  EXPECT_TRUE(test::pid_alive(pid)) << "the stand-in waits for a code";
  ASSERT_EQ(::kill(prog.proc().pid(), SIGTERM), 0);
  prog.until_end();
  EXPECT_EQ(prog.proc().wait(), 0);
  // The login is not a card, so no row records its end; the disappearance of its process is the
  // evidence.
  EXPECT_TRUE(wait_until([&] { return !test::pid_alive(pid); }, 10)) << "login " << pid;
}

TEST_F(ProgramTest, PortThatIsNotAnIntegerStopsStartUp) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  // The port text cannot be read as an integer. The checks below expect a failing exit code, no
  // banner, an error that names the variable and no database, so the value is rejected before the
  // board is opened.
  RunResult r = run_capture(options("eighty"), 20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("QUILLORY_PORT"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(env.data() / "console.db"));
}

}  // namespace
}  // namespace quillory
