#pragma once
#include <map>
#include <string>
#include <vector>

namespace quillory {

// Whether several CLI accounts are switched on.
bool _ma_enabled();
// Extra environment for a run under `account` ("" or "main": the main account).
std::map<std::string, std::string> _ma_env(const std::string& account);
// The active account: settings `ma_active`, or "main" when that is empty.
std::string _ma_active();
// "main", or the id of an extra account in settings `ma_accounts`.
bool _ma_known_account(const std::string& account);
// The main account's own projects folder and each extra account's `projects` folder, in the
// account list's order (empty while several accounts are off).
std::vector<std::string> _ma_extra_projects_dirs();
// Pins the main account's folder when multi-account mode is switched on.
void _ma_autopin_main();
// Makes the main account's sessions visible to a run of another configuration folder.
void link_main_sessions();
// Drops the cached login status of the account in `config_dir` ("" the main one), and every
// account's cached plan limits: a login just ended, so both may have changed.
void _ma_forget_auth_status(const std::string& config_dir);
void _ma_clear_limits_cache();

}  // namespace quillory
