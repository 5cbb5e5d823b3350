#pragma once
#include <string>

namespace quillory {

// The running executable's own path as the system tells it ("" when it cannot): a changed
// working folder or PATH must not pick another program for a restart.
std::string self_executable_path();

}  // namespace quillory
