#include "util/pty.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/process.h"

namespace quillory {

std::unique_ptr<PtyProcess> PtyProcess::spawn(const std::vector<std::string>& argv, const std::string& cwd,
                                              const std::map<std::string, std::string>& env_add) {
  if (argv.empty()) throw SpawnError("empty command");
  int primary = -1, secondary = -1;
  if (::openpty(&primary, &secondary, nullptr, nullptr, nullptr) != 0)
    throw SpawnError(std::string("openpty: ") + std::strerror(errno));
  ::fcntl(primary, F_SETFD, FD_CLOEXEC);
  ::fcntl(secondary, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, secondary, fd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A login may wait for minutes: holding the server's listening socket, it would keep the
  // port from a restarted server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = child_environment(env_add);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only the child keeps the secondary side, so its exit ends our reads.
  ::close(secondary);
  if (rc != 0) {
    ::close(primary);
    throw SpawnError("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'");
  }
  // Writes never wait without end on a child that stops reading (see write).
  ::fcntl(primary, F_SETFL, ::fcntl(primary, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->pid_ = pid;
  p->fd_ = primary;
  return p;
}

PtyProcess::~PtyProcess() {
  kill_group(SIGKILL);
  close_primary();
  reap(true);
}

PtyProcess::Read PtyProcess::read_for(std::string& out, double seconds, size_t max) {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = fd_;
  }
  if (fd < 0) return Read::ended;
  struct pollfd pfd{fd, POLLIN, 0};
  int pr = ::poll(&pfd, 1, static_cast<int>(seconds * 1000));
  if (pr == 0 || (pr < 0 && errno == EINTR)) return Read::silent;
  if (pr < 0) return Read::ended;
  std::string buf(max, '\0');
  ssize_t n = ::read(fd, buf.data(), max);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Read::silent;
  // Linux answers EIO once the child's side is closed.
  if (n <= 0) return Read::ended;
  out.append(buf.data(), static_cast<size_t>(n));
  return Read::data;
}

bool PtyProcess::write(const std::string& data, std::string& error) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    error = "terminal closed";
    return false;
  }
  size_t done = 0;
  int waits = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The terminal's buffer is full: a child that reads nothing for 5 s takes no more, and
      // the lock (which the status and the watcher need too) is not held longer.
      struct pollfd pfd{fd_, POLLOUT, 0};
      if (++waits <= 50 && (::poll(&pfd, 1, 100) >= 0 || errno == EINTR)) continue;
      error = "터미널이 입력을 받지 않습니다.";
      return false;
    }
    if (n <= 0) {
      error = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
    waits = 0;
  }
  return true;
}

bool PtyProcess::primary_open() {
  std::lock_guard lk(mu_);
  return fd_ >= 0;
}

void PtyProcess::close_primary() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PtyProcess::reap(bool block) {
  std::lock_guard lk(mu_);
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;
  }
}

bool PtyProcess::alive() {
  reap(false);
  std::lock_guard lk(mu_);
  return !reaped_;
}

int PtyProcess::exit_code() {
  reap(false);
  std::lock_guard lk(mu_);
  return reaped_ ? code_ : -1;
}

void PtyProcess::kill_group(int sig) {
  std::lock_guard lk(mu_);
  // Never a group once reaped: its number may belong to another by now.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, sig);
}

}  // namespace quillory
