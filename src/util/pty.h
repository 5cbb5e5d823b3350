#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillory {

// A child process whose standard input, output and error are the secondary side of a
// pseudo-terminal, for tools that only talk to a terminal (interactive logins). The primary
// side stays with us: one thread reads it, any thread may write to it.
class PtyProcess {
 public:
  // Throws SpawnError when the terminal cannot be opened or the program cannot start.
  static std::unique_ptr<PtyProcess> spawn(const std::vector<std::string>& argv, const std::string& cwd,
                                           const std::map<std::string, std::string>& env_add);
  ~PtyProcess();  // ends the group, closes the terminal, reaps
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  enum class Read { data, silent, ended };
  // Waits up to `seconds` for output and appends at most `max` bytes of it to `out`.
  // `ended`: end of output, a read error, or the terminal was closed.
  Read read_for(std::string& out, double seconds, size_t max = 4096);
  // Writes all of `data` to the terminal; false (and `error`) when it is closed, fails, or
  // the child has taken nothing for 5 s.
  bool write(const std::string& data, std::string& error);
  bool primary_open();
  void close_primary();
  // Non-blocking: true while the child has not exited.
  bool alive();
  // The exit code once ended (minus the signal number when killed), else -1.
  int exit_code();
  void kill_group(int sig = 9);

 private:
  PtyProcess() = default;
  void reap(bool block);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mu_;  // fd_ (close and write), reaped_, code_
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace quillory
