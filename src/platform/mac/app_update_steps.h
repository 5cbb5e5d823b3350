#pragma once
#include <string>

namespace quillory {

// The parts of the macOS update step that need nothing of macOS, so that they are built and
// tested on every system.

// The swap script, run as `/bin/bash update_swap.sh PID TARGET STAGED`: waits up to 60 s for
// the old process to end, moves the running bundle aside, moves the staged one in (restoring
// the old one when that fails) and opens the bundle.
extern const char* const UPDATE_SWAP_SH;

// The mount point in `hdiutil attach` output: from the last line naming "/Volumes/", the text
// from there to the line's end, trimmed; "" when no line names it.
std::string _update_mount_point(const std::string& attach_output);

// The application bundle of an executable path: up to and including the first ".app" that is
// followed by "/"; "" when there is none.
std::string _bundle_of_executable(const std::string& exe);

}  // namespace quillory
