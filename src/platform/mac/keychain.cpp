// The CLI's login in the macOS keychain, read with the `security` command.
#include <exception>

#include "platform/platform.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

std::optional<std::string> keychain_password(const std::string& service, double seconds) {
  try {
    ProcessOptions o;
    o.argv = {"security", "find-generic-password", "-s", service, "-w"};
    RunResult r = run_capture(o, seconds);
    if (r.timed_out || r.code != 0 || trim(r.out).empty()) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> keychain_account(const std::string& service) {
  try {
    ProcessOptions o;
    o.argv = {"security", "find-generic-password", "-s", service};
    RunResult r = run_capture(o, 15);
    if (r.timed_out || r.code != 0) return std::nullopt;
    // The attribute line reads:     "acct"<blob>="name"
    auto at = r.out.find("\"acct\"<blob>=\"");
    if (at == std::string::npos) return std::nullopt;
    at += 14;
    auto end = r.out.find('"', at);
    if (end == std::string::npos || end == at) return std::nullopt;
    return r.out.substr(at, end - at);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool keychain_store(const std::string& service, const std::string& account, const std::string& password) {
  try {
    // -U only replaces an item of the same service and account: one of the service under
    // another account goes first, so the CLI does not find two.
    ProcessOptions del;
    del.argv = {"security", "delete-generic-password", "-s", service};
    run_capture(del, 15);
    ProcessOptions o;
    o.argv = {"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w", password};
    RunResult r = run_capture(o, 15);
    return !r.timed_out && r.code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quillory
