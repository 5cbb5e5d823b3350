// Notifications through notify-send and the restart of the program by execv.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "util/strings.h"

namespace quillory {
namespace {

std::mutex g_argv_mu;
std::vector<std::string> g_argv;
std::string g_exe;

}  // namespace

bool post_notification(const std::string& title, const std::string& body, std::string* error) {
  std::string t = utf8_cut(trim(title), 120);
  if (t.empty()) t = "Quillory";
  std::string b = utf8_cut(body, 200);
  // An argument list, never a shell line; "--" keeps a text that starts with "-" from being
  // read as an option.
  if (start_detached({"notify-send", "--app-name=Quillory", "--", t, b})) return true;
  if (error) *error = "notify-send를 실행하지 못했습니다.";
  return false;
}

void remember_argv(int argc, char** argv) {
  std::lock_guard lk(g_argv_mu);
  g_argv.assign(argv, argv + argc);
  // The executable itself, so a changed working folder or PATH cannot pick another one.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  g_exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : (argc > 0 ? argv[0] : "");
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
  ::execv(exe.c_str(), cargs.data());
}

}  // namespace quillory
