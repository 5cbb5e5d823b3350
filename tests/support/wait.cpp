#include "support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "util/clock.h"
#include "util/strings.h"

namespace quillory::test {

bool wait_until(const std::function<bool()>& cond, double seconds) {
  double end = mono_seconds() + seconds;
  while (mono_seconds() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

namespace {
std::string state_in(const std::filesystem::path& dir, long long* pgrp) {
  // Plain read(): a process that ends while we read makes the read fail with ESRCH, which a
  // stream buffer turns into an exception.
  std::string stat;
  int fd = ::open((dir / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) stat.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return "";
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long long ppid = 0, group = 0;
  rest >> state >> ppid >> group;
  if (pgrp) *pgrp = group;
  return state;
}

bool live_state(const std::string& st) { return !st.empty() && st != "Z" && st != "X"; }
}  // namespace

std::string proc_state(long long pid, long long* pgrp) {
  return state_in("/proc/" + std::to_string(pid), pgrp);
}

bool pid_alive(long long pid) { return live_state(proc_state(pid)); }

int group_alive(long long pgid) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    if (!parse_int(e.path().filename().string())) continue;
    long long group = 0;
    std::string st = state_in(e.path(), &group);
    if (group == pgid && live_state(st)) ++n;
  }
  return n;
}

}  // namespace quillory::test
