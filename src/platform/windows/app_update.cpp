// The Windows step of an application update: the verified installer runs silently and
// detached, and the program ends so that it can replace the files.
#include "platform/platform.h"

namespace quillory {

std::string app_update_entry() { return "win"; }

AppUpdateStep app_update_install(const std::string& file, const std::string&, bool) {
  if (!start_detached({file, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}))
    return {"error", "", "설치 프로그램을 시작하지 못했습니다: " + file, -1};
  return {"restarting", "", "", 1.5};
}

}  // namespace quillory
