// The running program's path for the restart.
#include <limits.h>
#include <mach-o/dyld.h>

#include <cstdint>

#include "platform/posix/self_exe.h"

namespace quillory {

std::string self_executable_path() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  return _NSGetExecutablePath(buf, &size) == 0 ? std::string(buf) : "";
}

}  // namespace quillory
