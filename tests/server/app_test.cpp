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
  std::string from_env = env_or("QUILLORY_PROGRAM");
  if (!from_env.empty()) return from_env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "quillory").string();
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// A running copy of the program whose standard output is collected line by line.
class Program {
 public:
  explicit Program(const ProcessOptions& o) : proc_(Process::spawn(o)) {
    reader_ = std::thread([this] {
      std::string line;
      while (proc_->read_line(line)) {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Program() {
    proc_->kill_group(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  // Waits until at least n lines arrived or output ended.
  std::vector<std::string> lines(size_t n, double timeout_s = 20) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return lines_.size() >= n || eof_; });
    return lines_;
  }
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
  bool eof_ = false;
};

class ProgramTest : public ::testing::Test {
 protected:
  TestEnv env{false};
  fs::path opened_log = env.root() / "opened.txt";
  ProcessOptions options(const std::string& port) {
    // A stand-in for the desktop's browser opener that only notes what it was asked to open.
    fs::path bin = env.root() / "opener";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED_LOG\"\n";
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ProcessOptions o;
    o.argv = {program_path()};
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
    Db d((env.data() / "console.db").string());
    d.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES ('t', 'p', 'running', ?, 1)",
          {env.work().string()});
    running_id = d.last_insert_id();
  }

  // A second copy on the same port opens the page and leaves without serving or touching the board.
  RunResult second = run_capture(options(std::to_string(port)), 20);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "");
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
  EXPECT_EQ(first.proc().wait(), 0);
  ASSERT_GE(all.size(), 10u);
  EXPECT_EQ(all[all.size() - 2], "");
  EXPECT_EQ(all.back(), "종료");
}

TEST_F(ProgramTest, PortThatIsNotAnIntegerStopsStartUp) {
  ASSERT_TRUE(is_file(program_path())) << program_path();
  RunResult r = run_capture(options("eighty"), 20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("QUILLORY_PORT"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(env.data() / "console.db"));
}

}  // namespace
}  // namespace quillory
