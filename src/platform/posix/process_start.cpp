// Starting programs that may outlive us, and the restart by execv: the same on Linux and macOS.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/self_exe.h"
#include "util/process.h"

namespace quillory {
namespace {

std::mutex g_argv_mu;
std::vector<std::string> g_argv;
std::string g_exe;

}  // namespace

bool start_detached(const std::vector<std::string>& argv) {
  try {
    ProcessOptions o;
    o.argv = argv;
    // What it starts may outlive us: it must not write into our pipes.
    o.discard_output = true;
    auto p = Process::spawn(o);
    std::thread([p = std::shared_ptr<Process>(std::move(p))] { p->wait(); }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void remember_argv(int argc, char** argv) {
  std::lock_guard lk(g_argv_mu);
  g_argv.assign(argv, argv + argc);
  g_exe = self_executable_path();
  if (g_exe.empty() && argc > 0) g_exe = argv[0];
}

void exec_self() {
  std::vector<std::string> args;
  std::string exe;
  {
    std::lock_guard lk(g_argv_mu);
    args = g_argv;
    exe = g_exe;
  }
  if (exe.empty()) return;
  if (args.empty()) args.push_back(exe);
  std::fflush(nullptr);  // what this run wrote reaches its readers before the image goes
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Descriptors of this run (the board database, client sockets) must not pass to the next;
  // marked rather than closed, so a failed exec leaves this run whole.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // The mask goes over into the new image: the server thread's blocked stop signals would
  // leave a desktop run's own thread deaf to them.
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(exe.c_str(), cargs.data());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace quillory
