// Notifications through notify-send; the running program's path for the restart.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/self_exe.h"
#include "util/strings.h"

namespace quillory {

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

std::string self_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace quillory
