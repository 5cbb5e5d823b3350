// The Finder's folder dialog through AppleScript.
#include <exception>

#include "platform/platform.h"
#include "platform/posix/folder_dialog.h"
#include "util/process.h"

namespace quillory {

FolderChoice pick_folder_native() {
  FolderChoice c;
  ProcessOptions o;
  o.argv = {"/usr/bin/osascript", "-e", "POSIX path of (choose folder with prompt \"작업 폴더를 선택하세요\")"};
  RunResult r;
  try {
    r = run_capture(o, 300);
  } catch (const std::exception&) {
    c.error = "Finder 창을 열지 못했습니다.";
    return c;
  }
  // Tested before the exit code, so a dialog that ran out of time is not taken for a cancelled
  // one.
  if (r.timed_out) {
    c.error = "Finder 창을 열지 못했습니다.";
    return c;
  }
  // osascript also exits nonzero when the user presses Cancel, so such a code counts as a
  // cancelled choice.
  if (r.code != 0) {
    c.cancelled = true;
    return c;
  }
  return folder_choice_of_output(r.out);
}

}  // namespace quillory
