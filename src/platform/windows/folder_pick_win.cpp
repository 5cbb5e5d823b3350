// The folder dialog on Windows: PowerShell's FolderBrowserDialog, five minutes at most.
#include "platform/platform.h"
#include "platform/windows/win_platform.h"

namespace quillory {

FolderChoice pick_folder_native() {
  FolderChoice r;
  WinCommand c;
  c.argv = powershell_folder_argv();
  WinRun run = win_run(c, 300);
  if (!run.started || run.timed_out) {
    r.error = "탐색기 창을 열지 못했습니다.";
    return r;
  }
  r.path = folder_from_dialog_output(run.out);
  r.cancelled = r.path.empty();
  return r;
}

}  // namespace quillory
