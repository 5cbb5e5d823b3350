#include "accounts/multi.h"

#include "core/settings.h"

namespace quillory {

// Multiple accounts do not exist yet: every run uses the CLI's own login.
bool _ma_enabled() { return false; }
std::map<std::string, std::string> _ma_env(const std::string&) { return {}; }
void link_main_sessions() {}
void _ma_forget_auth_status(const std::string&) {}
void _ma_clear_limits_cache() {}
void _ma_autopin_main() {}
std::vector<std::string> _ma_extra_projects_dirs() { return {}; }

std::string _ma_active() {
  std::string a = json_str(settings_snapshot(), "ma_active");
  return a.empty() ? "main" : a;
}

bool _ma_known_account(const std::string& account) {
  if (account == "main") return true;
  json list = setting("ma_accounts", json::array());
  if (!list.is_array()) return false;
  for (auto& a : list)
    if (a.is_object() && json_str(a, "id") == account) return true;
  return false;
}

}  // namespace quillory
