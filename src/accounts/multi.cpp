#include "accounts/multi.h"

namespace quillory {

// Multiple accounts do not exist yet: every run uses the CLI's own login.
bool _ma_enabled() { return false; }
std::map<std::string, std::string> _ma_env(const std::string&) { return {}; }
void link_main_sessions() {}

}  // namespace quillory
