#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quillory {

// Whether several CLI accounts are switched on: the `multiaccount` feature's meta.json reads
// as an object whose `enabled` is true (missing counts as off).
bool _ma_enabled();
// `accounts` in the data folder: one configuration folder per extra account, and `main`.
std::string MA_DIR();
// The `ma_accounts` list (empty when absent) and the first record with that id.
json _ma_accounts();
std::optional<json> _ma_find(const std::string& id);
// `ma_main_dir` when set and an existing folder, else "".
std::string _ma_main_dir();
// The pinned folder's `projects`, else ~/.claude/projects.
std::string _ma_main_projects_dir();
// Extra environment for a run under `account` ("" the active one; "main" the main one).
// Empty while several accounts are off, and for an account whose folder is gone.
std::map<std::string, std::string> _ma_env(const std::string& account = "");
// The extra environment of a CLI call about one account; none for an unknown account.
std::optional<std::map<std::string, std::string>> _ma_cli_env(const std::string& id);
// The active account: settings `ma_active`, or "main" when that is empty.
std::string _ma_active();
// "main", or the id of an extra account in settings `ma_accounts`.
bool _ma_known_account(const std::string& account);
// The main account's own projects folder and each extra account's `projects` folder, in the
// account list's order (empty while several accounts are off).
std::vector<std::string> _ma_extra_projects_dirs();
// The pinned folder's `projects` made a link to ~/.claude/projects (sessions written there
// before are moved over first).
void _ma_link_main_projects();
// Makes the main account's sessions visible to a run of the pinned folder.
void link_main_sessions();
// The keychain service under which the CLI keeps the login of `config_dir`.
std::string _ma_keychain_service(const std::string& config_dir);

// {ok, logged_in, email, org, plan} of `claude auth status` for a folder ("" the default),
// kept 30 s, failures too.
json _ma_auth_status(const std::string& config_dir);
// Drops the cached login status of the account in `config_dir` ("" the main one), and every
// account's cached plan limits: a login just ended, so both may have changed.
void _ma_forget_auth_status(const std::string& config_dir);
void _ma_clear_limits_cache();

json ma_list();
json ma_alias(const std::string& id, const std::string& alias);
json ma_add(const std::string& alias);
json ma_remove(const std::string& id);
json ma_set_active(const std::string& id);
// The login of an account through the CLI's own login flow: {ok} or {ok: false, error}.
json ma_login(const std::string& id);

// Pins the main account once multi-account mode is on: {pinned, needs_login}.
json _ma_autopin_main();
// Copies the default login into `dst`; whether `dst` then holds a token.
bool _ma_pin_main_credentials(const std::string& dst);

// (access token or none, expiry in ms or 0) of a configuration folder.
std::pair<std::optional<std::string>, long long> _ma_token(const std::string& config_dir);
// An extra account's plan limits in the form of fetch_limits (60 s cache), or {error}.
json ma_limits(const std::string& id);

// The clock of the caches and of the MCP login's time limit (tests move it).
double _ma_now();
void _ma_set_clock_for_tests(double (*clock)());
// The meta.json that switches the mode (tests point it elsewhere; "" the real one).
void _ma_set_meta_path_for_tests(const std::string& path);
// Forgets every cache (tests).
void _ma_reset_caches();

}  // namespace quillory
