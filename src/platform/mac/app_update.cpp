// The macOS step of an application update: the new bundle is copied out of the verified disk
// image, and a small script swaps it with the running one once this process has ended.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mac/app_update_steps.h"
#include "platform/platform.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

namespace {

std::string upd_executable_path() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  return buf;
}

RunResult upd_run(const std::vector<std::string>& argv, double timeout_s) {
  ProcessOptions o;
  o.argv = argv;
  o.merge_stderr = true;
  return run_capture(o, timeout_s);
}

AppUpdateStep upd_opened_for_user(const std::string& dmg) {
  open_file(dmg);
  return {"fallback", dmg, "", -1};
}

}  // namespace

std::string app_update_entry() { return "mac"; }

// The running bundle, up to and including the first ".app/" of the executable's path; ""
// in a development run.
std::string _mac_bundle_path(bool packaged) {
  return packaged ? _bundle_of_executable(upd_executable_path()) : "";
}

AppUpdateStep _apply_update_mac(const std::string& dmg, const std::string& data_dir, bool packaged) {
  std::string target = _mac_bundle_path(packaged);
  if (target.empty()) return upd_opened_for_user(dmg);
  std::string mount;
  AppUpdateStep step;
  try {
    RunResult a = upd_run({"hdiutil", "attach", "-nobrowse", "-readonly", dmg}, 120);
    mount = _update_mount_point(a.out);
    if (a.code != 0 || mount.empty()) throw std::runtime_error("attach failed");
    std::string app;
    for (auto& e : fs::directory_iterator(mount)) {
      if (ends_with(e.path().filename().string(), ".app")) {
        app = e.path().string();
        break;
      }
    }
    if (app.empty()) throw std::runtime_error("DMG 안에서 앱을 찾지 못했습니다.");
    std::string staged = data_dir + "/update_staged.app";
    std::error_code ec;
    fs::remove_all(staged, ec);
    RunResult d = upd_run({"ditto", app, staged}, 300);
    if (d.code != 0 || d.timed_out) throw std::runtime_error("ditto failed");
    std::string script = data_dir + "/update_swap.sh";
    if (!write_file_atomic(script, UPDATE_SWAP_SH, 0755)) throw std::runtime_error("script write failed");
    if (!start_detached({"/bin/bash", script, std::to_string(::getpid()), target, staged}))
      throw std::runtime_error("script start failed");
    step = {"restarting", "", "", 1.0};
  } catch (const std::exception&) {
    step = upd_opened_for_user(dmg);
  }
  if (!mount.empty()) {
    try {
      upd_run({"hdiutil", "detach", mount}, 60);
    } catch (const std::exception&) {
    }
  }
  return step;
}

AppUpdateStep app_update_install(const std::string& file, const std::string& data_dir, bool packaged) {
  return _apply_update_mac(file, data_dir, packaged);
}

}  // namespace quillory
