#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillory {

struct SpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ProcessOptions {
  std::vector<std::string> argv;                   // argv[0] is looked up on PATH when bare
  std::string cwd;                                 // empty: the server's own
  std::map<std::string, std::string> env_add;      // on top of the server's environment
  std::vector<std::string> env_remove;
  bool new_group = true;                           // leader of its own session and group
  bool pipe_stdin = false;                         // else stdin is /dev/null
  // Written to standard input on a thread of the process, then closed (implies a pipe), so
  // a child that writes before it has read all of it never blocks the caller.
  std::optional<std::string> stdin_text;
  size_t stderr_limit = 64 * 1024;                 // kept bytes; the rest is read and dropped
  bool discard_output = false;                     // stdout and stderr to /dev/null (fire and forget)
  // Standard error goes into the standard output pipe, so installers and log-writing tools
  // are read as one stream in the order they wrote it.
  bool merge_stderr = false;
  // run_capture only: standard output kept byte for byte (images), not as lines.
  bool raw_output = false;
  // run_capture only: what the child leaves running in its group is not ended after it exits
  // (the clipboard commands leave a server of the selection behind).
  bool leave_group = false;
};

// Takes the next line of `buf` out of it, without its "\n" or "\r\n"; once the output has
// ended (`eof`) the rest counts as a line. False when no line is there yet.
bool take_line(std::string& buf, bool eof, std::string& line);

// A child process with its standard output read line by line as it arrives and its standard
// error drained on a thread of its own into a bounded buffer, so a chatty child never stalls.
class Process {
 public:
  static std::unique_ptr<Process> spawn(const ProcessOptions& opts);  // throws SpawnError
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Next line of standard output without its line break; false at end of output (the pipe
  // closed, or the child exited and nothing more is pending).
  bool read_line(std::string& line);
  // Like read_line, but waits at most `seconds` for a line.
  enum class Wait { line, silent, ended };
  Wait read_line_for(std::string& line, double seconds);
  // The start of a line read so far without its line end (a prompt waiting on its own line
  // for input). Only for the thread that reads the output.
  const std::string& partial_line() const { return out_buf_; }
  // Reads all remaining standard output.
  std::string read_all();
  // The same byte for byte, line ends as they came.
  std::string read_bytes();
  // Waits for exit: the exit code, or minus the signal number when killed by a signal.
  int wait();
  // Non-blocking: true while the process has not exited.
  bool alive();
  // Whether the exit has been collected (by wait(), or by alive() or read_line()): a flag
  // only, for callers that must not poll the process themselves.
  bool exited() const { return exited_.load(std::memory_order_acquire); }
  // Signals the whole process group (or the process alone when it has no group of its own).
  // Safe to call any number of times, also after exit.
  void kill_group(int sig = 9);
  // Standard error collected so far (complete once wait() returned).
  std::string stderr_text();
  // False when the child closed its end (no SIGPIPE reaches the program).
  bool write_stdin(const std::string& data);
  void close_stdin();

 private:
  Process() = default;
  // One wait of at most 250 ms for output; false once it has ended. `newline`: the new bytes
  // hold a line end.
  bool fill(bool& newline);
  pid_t pid_ = -1;
  void* handle_ = nullptr;  // Windows: the process handle
  bool group_ = true;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_buf_;
  bool out_eof_ = false;
  std::thread err_thread_;
  std::thread in_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  std::atomic<bool> exited_{false};
  int code_ = 0;
  std::string err_buf_;
  size_t err_limit_ = 0;
  bool err_done_ = false;
  std::atomic<bool> stop_err_{false};
  std::atomic<bool> stop_in_{false};
};

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat): with the
// pid it names one process, as a pid alone may be reused. nullopt when there is none.
std::optional<unsigned long long> proc_start_ticks(pid_t pid);
// Process group of a process, or -1 when there is none.
pid_t proc_group(pid_t pid);

// The server's environment with `add` laid over it, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& add);

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a child to its end (or until `timeout_s` > 0 passes, then kills its group).
// Throws SpawnError when it cannot start.
RunResult run_capture(const ProcessOptions& opts, double timeout_s = 0,
                      const std::string& stdin_data = "");

}  // namespace quillory
