// Child processes: line reading, the bounded standard-error drain, process groups.
#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/wait.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::pid_alive;
using test::wait_until;

std::unique_ptr<Process> sh(const std::string& script, ProcessOptions o = {}) {
  o.argv = {"/bin/sh", "-c", script};
  return Process::spawn(o);
}

TEST(Process, ReadsLinesAsTheyCome) {
  auto p = sh("printf 'a\\nb\\r\\n\\n'; sleep 0.2; printf 'c\\nlast-no-newline'; exit 7");
  std::vector<std::string> lines;
  std::string l;
  while (p->read_line(l)) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c", "last-no-newline"}));
  EXPECT_FALSE(p->read_line(l));
  EXPECT_EQ(p->wait(), 7);
  EXPECT_FALSE(p->alive());
}

// A line of megabytes arrives in many reads, and the lines after it still come whole.
TEST(Process, ReadsAVeryLongLineWhole) {
  auto p = sh("head -c 3000000 /dev/zero | tr '\\0' x; printf '\\nnext\\ntail'");
  std::vector<std::string> lines;
  std::string l;
  while (p->read_line(l)) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(3000000, 'x'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], "tail");
}

// The same splitting on output that arrives in arbitrary pieces.
TEST(Process, TakeLineOverPieces) {
  struct Row {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {{"a\r", "\nb", "c\n"}, {"a", "bc"}},
      {{"", "\n\n", "x"}, {"", "", "x"}},
      {{"half {\"type\":", "\"result\"}"}, {"half {\"type\":\"result\"}"}},
      {{"end\r"}, {"end\r"}},
      {{std::string("\xff\xfe\n\0z", 5)}, {"\xff\xfe", std::string("\0z", 2)}},
  };
  for (const auto& row : rows) {
    std::string buf, line;
    std::vector<std::string> got;
    for (const auto& p : row.pieces) {
      buf += p;
      while (take_line(buf, false, line)) got.push_back(line);
    }
    while (take_line(buf, true, line)) got.push_back(line);
    EXPECT_EQ(got, row.lines) << row.pieces.front();
    EXPECT_TRUE(buf.empty());
  }
}

TEST(Process, StderrFloodNeverStallsAndStaysBounded) {
  // 5 MB on standard error before any output: an undrained pipe would block the child.
  ProcessOptions o;
  o.stderr_limit = 1000;
  auto p = sh("head -c 5000000 /dev/zero | tr '\\0' x >&2; echo done", o);
  auto fut = std::async(std::launch::async, [&] {
    std::string l, last;
    while (p->read_line(l)) last = l;
    return last;
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "done");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stderr_text(), std::string(1000, 'x'));
}

TEST(Process, KillGroupEndsGrandchildren) {
  auto p = sh("sleep 1000 & echo $!; sleep 1000");
  std::string l;
  ASSERT_TRUE(p->read_line(l));
  long long gc = *parse_int(l);
  EXPECT_TRUE(pid_alive(gc));
  p->kill_group(9);
  EXPECT_EQ(p->wait(), -9);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5));
  p->kill_group(9);  // again, after the end: harmless
}

TEST(Process, OutputEndsWhenTheChildExitsEvenIfAGrandchildHoldsThePipe) {
  auto p = sh("sleep 1000 & echo $!; echo bye");
  auto fut = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    std::string l;
    while (p->read_line(l)) lines.push_back(l);
    return lines;
  });
  bool ended = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) p->kill_group(9);
  ASSERT_TRUE(ended);
  auto lines = fut.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "bye");
  EXPECT_EQ(p->wait(), 0);
  long long gc = *parse_int(lines[0]);
  EXPECT_TRUE(pid_alive(gc));
  p->kill_group(9);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5));
}

// Images and other bytes come through run_capture as they are; a child the run leaves
// in its group lives on when asked to (the clipboard commands serve the selection that way).
TEST(Process, RunCaptureRawOutputAndGroupLeftRunning) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "printf 'a\\r\\nb\\000\\n\\n'"};
  o.raw_output = true;
  EXPECT_EQ(run_capture(o).out, std::string("a\r\nb\0\n\n", 7));
  o.raw_output = false;
  EXPECT_EQ(run_capture(o).out, std::string("a\nb\0\n", 5));

  o.argv = {"/bin/sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"};
  o.leave_group = true;
  long long gc = *parse_int(run_capture(o).out);
  EXPECT_TRUE(pid_alive(gc));
  ::kill(static_cast<pid_t>(gc), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5));
  o.leave_group = false;
  gc = *parse_int(run_capture(o).out);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(gc); }, 5));
}

TEST(Process, EnvironmentFolderAndStdin) {
  ProcessOptions o;
  o.cwd = "/tmp";
  o.env_add = {{"ZEM_CARD", "42"}};
  ::setenv("QUILLORY_TEST_DROP", "x", 1);
  o.env_remove = {"QUILLORY_TEST_DROP"};
  RunResult r = run_capture(
      [&] {
        o.argv = {"/bin/sh", "-c", "echo \"$ZEM_CARD|$(pwd)|${QUILLORY_TEST_DROP:-none}\"; cat"};
        return o;
      }(),
      10, "from stdin");
  ::unsetenv("QUILLORY_TEST_DROP");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "42|/tmp|none\nfrom stdin");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, RunCaptureTimeoutKillsTheGroup) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo start; sleep 1000"};
  RunResult r = run_capture(o, 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "start");
  EXPECT_EQ(r.code, -9);
}

TEST(Process, RunCaptureTimeoutCoversInputTheChildNeverReads) {
  // More input than a pipe holds, to a child that never reads it.
  ::signal(SIGPIPE, SIG_IGN);  // as the server runs
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 1000"};
  RunResult r = run_capture(o, 0.3, std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, -9);
}

TEST(Process, InputTextIsFedWholeWhileTheChildAlreadyWrites) {
  // The child answers as it reads; the caller reads its output while the input is still being
  // written, so neither side waits on a full pipe.
  std::string text;
  while (text.size() < (1u << 20)) text += "한국어 줄\n";
  ProcessOptions o;
  o.stdin_text = text;
  auto p = sh("cat; echo end", o);
  std::string out = p->read_all();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(out, text + "end");
}

TEST(Process, UnreadInputNeitherRaisesSigpipeNorHoldsTheEnd) {
  // The child leaves without reading; something it left behind in a session of its own keeps
  // the pipe open and never reads. The end of the Process still comes.
  auto saved = ::signal(SIGPIPE, SIG_DFL);  // a delivered SIGPIPE would end this test program
  std::string text(4u << 20, 'x');
  ProcessOptions o;
  o.stdin_text = text;
  o.stderr_limit = 0;
  long long holder = 0;
  {
    auto p = sh("setsid sleep 1000 & echo $!", o);
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    holder = *parse_int(line);
    EXPECT_EQ(p->wait(), 0);
  }
  EXPECT_TRUE(pid_alive(holder));
  ::kill(static_cast<pid_t>(holder), SIGKILL);
  // And a child that exits at once: the write fails with EPIPE, the program goes on.
  auto q = sh("exit 3", o);
  EXPECT_EQ(q->wait(), 3);
  q.reset();
  ::signal(SIGPIPE, saved);
}

TEST(Process, ServerFilesAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo closed"};
  RunResult r = run_capture(o, 10);
  ::close(fd);
  EXPECT_EQ(r.out, "closed");
}

TEST(Process, SpawnFailuresAreReported) {
  ProcessOptions o;
  o.argv = {"/nonexistent/claude", "-p", "x"};
  try {
    Process::spawn(o);
    FAIL() << "spawned a missing program";
  } catch (const SpawnError& e) {
    EXPECT_TRUE(contains(e.what(), "No such file or directory")) << e.what();
    EXPECT_TRUE(contains(e.what(), "/nonexistent/claude")) << e.what();
  }
  o.argv = {"/bin/true"};
  o.cwd = "/nonexistent-folder";
  try {
    Process::spawn(o);
    FAIL() << "spawned into a missing folder";
  } catch (const SpawnError& e) {
    EXPECT_TRUE(contains(e.what(), "/nonexistent-folder")) << e.what();
  }
  EXPECT_THROW(Process::spawn(ProcessOptions{}), SpawnError);
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

TEST(ProcessMerged, StderrArrivesInOrderOnTheOutputAndSilenceIsReported) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "echo one; echo two >&2; sleep 0.6; echo three"};
  o.merge_stderr = true;
  auto p = Process::spawn(o);
  std::string line;
  ASSERT_EQ(p->read_line_for(line, 5), Process::Wait::line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(p->read_line_for(line, 5), Process::Wait::line);
  EXPECT_EQ(line, "two");
  EXPECT_EQ(p->read_line_for(line, 0.1), Process::Wait::silent);
  ASSERT_EQ(p->read_line_for(line, 5), Process::Wait::line);
  EXPECT_EQ(line, "three");
  EXPECT_EQ(p->read_line_for(line, 5), Process::Wait::ended);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stderr_text(), "");
}

}  // namespace
}  // namespace quillory
