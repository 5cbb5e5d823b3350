/*
 * Holds the shell script that swaps in an updated bundle, and two pure string helpers that find
 * the disk image's mount point and the running bundle's path.
 */
#include "platform/mac/app_update_steps.h"

#include "util/strings.h"

namespace quillory {

const char* const UPDATE_SWAP_SH =
    "#!/bin/bash\n"
    "# 자동 업데이트 교체 스크립트 — 앱 종료 대기 → 원자적 교체 → 재실행. 실패 시 원복.\n"
    "PID=\"$1\"; TARGET=\"$2\"; STAGED=\"$3\"; BAK=\"$TARGET.bak\"\n"
    "for i in $(seq 1 120); do kill -0 \"$PID\" 2>/dev/null || break; sleep 0.5; done\n"
    "rm -rf \"$BAK\"\n"
    "mv \"$TARGET\" \"$BAK\" || exit 1\n"
    "if mv \"$STAGED\" \"$TARGET\"; then rm -rf \"$BAK\"; else mv \"$BAK\" \"$TARGET\"; fi\n"
    "open \"$TARGET\"\n";

std::string _update_mount_point(const std::string& attach_output) {
  std::string found;
  for (auto& line : split(attach_output, '\n')) {
    auto at = line.find("/Volumes/");
    // A later match overwrites an earlier one; spaces in a volume name survive.
    if (at != std::string::npos) found = trim(line.substr(at));
  }
  return found;
}

std::string _bundle_of_executable(const std::string& exe) {
  auto at = exe.find(".app/");
  // Adding 4 keeps ".app" and drops the slash: "/Applications/Q.app/Contents/MacOS/q" gives
  // "/Applications/Q.app".
  return at == std::string::npos ? "" : exe.substr(0, at + 4);
}

}  // namespace quillory
