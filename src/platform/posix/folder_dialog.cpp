// The answer of a folder dialog tool, read the same way on Linux and macOS.
#include "platform/posix/folder_dialog.h"

#include "util/strings.h"

namespace quillory {

FolderChoice folder_choice_of_output(const std::string& out) {
  FolderChoice c;
  std::string p = trim(out);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) c.cancelled = true;
  else c.path = p;
  return c;
}

}  // namespace quillory
