#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace quillory {
namespace {

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
  }
  void close_both() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : o.env_remove) env.erase(k);
  for (const auto& [k, v] : o.env_add) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Blocks SIGPIPE on the calling thread, so a write to a closed pipe fails with EPIPE instead;
// gives the set and writes the previous mask to `old`.
sigset_t block_sigpipe(sigset_t& old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  return set;
}

}  // namespace

std::vector<std::string> child_environment(const std::map<std::string, std::string>& add) {
  ProcessOptions o;
  o.env_add = add;
  return build_env(o);
}

std::unique_ptr<Process> Process::spawn(const ProcessOptions& o) {
  if (o.argv.empty()) throw SpawnError("empty command");
  // A missing folder would otherwise be reported as a missing program.
  struct stat st{};
  if (!o.cwd.empty() && (::stat(o.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    throw SpawnError("[Errno 2] No such file or directory: '" + o.cwd + "'");
  Pipe out, err, in;
  out.open();
  try {
    err.open();
    if (o.pipe_stdin || o.stdin_text) in.open();
  } catch (...) {
    out.close_both();
    err.close_both();
    throw;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (in.r >= 0)
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.discard_output) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, o.merge_stderr ? out.w : err.w, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The server's sockets and database files are not for the child (nor for what it leaves
  // running): a CLI holding the listening socket would keep the port after a restart.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches the server's PATH, which start-up has already widened.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out.w);
  ::close(err.w);
  if (in.r >= 0) ::close(in.r);
  if (rc != 0) {
    ::close(out.r);
    ::close(err.r);
    if (in.w >= 0) ::close(in.w);
    throw SpawnError("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + o.argv[0] + "'");
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->group_ = o.new_group;
  p->out_fd_ = out.r;
  p->err_fd_ = err.r;
  p->in_fd_ = in.w;
  p->err_limit_ = o.stderr_limit;
  Process* self = p.get();
  p->err_thread_ = std::thread([self] {
    char buf[8192];
    while (true) {
      // Poll so the destructor can stop us even if an escaped grandchild keeps the pipe open.
      struct pollfd pfd{self->err_fd_, POLLIN, 0};
      int pr = ::poll(&pfd, 1, 200);
      if (pr == 0) {
        if (self->stop_err_) break;
        continue;
      }
      if (pr < 0 && errno == EINTR) continue;
      ssize_t n = ::read(self->err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lk(self->mu_);
      size_t room = self->err_buf_.size() < self->err_limit_ ? self->err_limit_ - self->err_buf_.size() : 0;
      self->err_buf_.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    std::lock_guard<std::mutex> lk(self->mu_);
    self->err_done_ = true;
    self->cv_.notify_all();
  });
  if (o.stdin_text) {
    // Non-blocking with a poll, so the destructor can stop the feeding even when something
    // that inherited the pipe keeps it open without reading.
    ::fcntl(p->in_fd_, F_SETFL, ::fcntl(p->in_fd_, F_GETFL) | O_NONBLOCK);
    p->in_thread_ = std::thread([self, text = *o.stdin_text] {
      sigset_t old;
      block_sigpipe(old);  // never restored: this thread ends anyway
      size_t done = 0;
      while (done < text.size() && !self->stop_in_) {
        struct pollfd pfd{self->in_fd_, POLLOUT, 0};
        int pr = ::poll(&pfd, 1, 200);
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        if (pr < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        ssize_t n = ::write(self->in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      self->close_stdin();
    });
  }
  return p;
}

Process::~Process() {
  if (!reaped_) {
    kill_group(SIGKILL);
    wait();
  }
  stop_err_ = true;
  stop_in_ = true;
  if (err_thread_.joinable()) err_thread_.join();
  if (in_thread_.joinable()) in_thread_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

bool Process::fill(bool& newline) {
  newline = false;
  // Output ends when the pipe closes, or once the child has exited and nothing more is
  // pending: a grandchild that inherited the pipe must not keep the reader waiting.
  struct pollfd pfd{out_fd_, POLLIN, 0};
  int pr = ::poll(&pfd, 1, 250);
  if (pr < 0 && errno == EINTR) return true;
  if (pr == 0) {
    if (!alive() && ::poll(&pfd, 1, 0) == 0) out_eof_ = true;
    return !out_eof_;
  }
  char buf[16384];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    out_eof_ = true;
    return false;
  }
  out_buf_.append(buf, static_cast<size_t>(n));
  newline = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
  return true;
}

int Process::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!reaped_) {
    lk.unlock();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    int e = errno;
    lk.lock();
    if (r == pid_) {
      reaped_ = true;
      exited_.store(true, std::memory_order_release);
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
      cv_.notify_all();
    } else if (r < 0 && e == EINTR) {
      continue;
    } else {
      // Reaped meanwhile by alive() on another thread.
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
  // Standard error is complete once the child and every holder of the pipe are gone;
  // a grandchild that keeps it open must not block us, so wait only briefly.
  cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return err_done_; });
  return code_;
}

bool Process::alive() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    reaped_ = true;
    exited_.store(true, std::memory_order_release);
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
    cv_.notify_all();
  }
  return false;
}

void Process::kill_group(int sig) {
  if (pid_ <= 0) return;
  if (group_ && ::kill(-pid_, sig) == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

std::string Process::stderr_text() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_buf_;
}

bool Process::write_stdin(const std::string& data) {
  if (in_fd_ < 0) return false;
  // A child that exits without reading its input makes the write fail with EPIPE; the
  // signal that comes with it is held back on this thread and taken, never delivered.
  sigset_t old;
  sigset_t pipe_set = block_sigpipe(old);
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
      }
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Process::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<unsigned long long> proc_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string st(buf, static_cast<size_t>(n));
  // The name in parentheses may hold spaces and parentheses itself; fields follow the last ")".
  auto close = st.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from field 3 (state) on
  size_t i = close + 1;
  while (i < st.size() && fields.size() < 20) {
    while (i < st.size() && st[i] == ' ') ++i;
    size_t j = st.find(' ', i);
    if (j == std::string::npos) j = st.size();
    if (j > i) fields.push_back(st.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;  // ended, only not reaped
  try {
    return std::stoull(fields[19]);  // field 22
  } catch (...) {
    return std::nullopt;
  }
}

pid_t proc_group(pid_t pid) {
  pid_t g = ::getpgid(pid);
  return g < 0 ? -1 : g;
}

}  // namespace quillory
