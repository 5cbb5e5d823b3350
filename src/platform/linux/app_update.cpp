// Linux installs nothing by itself: a new version comes as a package, which is the package
// manager's business; the simple download puts it into the Downloads folder.
#include "platform/platform.h"

namespace quillory {

std::string app_update_entry() { return "linux"; }

AppUpdateStep app_update_install(const std::string&, const std::string&, bool) {
  return {"error", "", "이 컴퓨터에서는 자동 설치를 하지 않습니다. '다운로드만'으로 받아 패키지 관리자로 설치하세요.", -1};
}

}  // namespace quillory
