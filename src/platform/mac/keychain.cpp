// The CLI's login in the macOS keychain, read with the `security` command.
#include <exception>

#include "platform/platform.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

std::optional<std::string> keychain_password(const std::string& service) {
  try {
    ProcessOptions o;
    o.argv = {"security", "find-generic-password", "-s", service, "-w"};
    RunResult r = run_capture(o, 5);
    if (r.timed_out || r.code != 0 || trim(r.out).empty()) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillory
