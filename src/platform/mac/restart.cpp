// The restart of the program by execv.
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillory {
namespace {

std::mutex g_argv_mu;
std::vector<std::string> g_argv;
std::string g_exe;

}  // namespace

void remember_argv(int argc, char** argv) {
  std::lock_guard lk(g_argv_mu);
  g_argv.assign(argv, argv + argc);
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  g_exe = _NSGetExecutablePath(buf, &size) == 0 ? std::string(buf) : (argc > 0 ? argv[0] : "");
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
  std::fflush(nullptr);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::execv(exe.c_str(), cargs.data());
}

}  // namespace quillory
