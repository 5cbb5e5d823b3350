#pragma once
#include <string>

#include "util/json.h"

namespace quillory {

// Writes `.claude/hooks/lock.sh` and `unlock.sh` into the folder and registers them in its
// `.claude/settings.local.json`; nothing for an empty folder or the home folder.
void install_lock_hooks(const std::string& folder);
// Called at start and on every change of the working folder.
void install_hooks(const std::string& workdir);

// The texts of the two scripts with this data folder written in.
std::string lock_script(const std::string& data_dir);
std::string unlock_script(const std::string& data_dir);

// `locks_off` in the data folder switches locking off: `{"ok": true, "on": on}`.
json set_filelock(bool on);
bool filelock_on();

}  // namespace quillory
