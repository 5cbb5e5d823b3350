#include "accounts/multi.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "accounts/cli_setup.h"
#include "accounts/limits.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr double MA_STATUS_TTL = 30;
constexpr double MA_LIMITS_TTL = 60;
constexpr size_t MA_ALIAS_MAX = 20;
// Long enough for the user to answer the system's question whether we may read the item.
constexpr double MA_KEYCHAIN_WAIT = 15;

double (*g_ma_clock)() = nullptr;
std::mutex g_ma_meta_mu;
std::string g_ma_meta_override;

struct MaStatusEntry {
  json status;
  double at = 0;
};
std::mutex _ma_status_lock;
std::map<std::string, MaStatusEntry> _ma_status_cache;  // under _ma_status_lock

struct MaLimitsEntry {
  json limits;
  double at = 0;
};
std::map<std::string, MaLimitsEntry> _ma_limits_cache;  // under _limits_mutex()

std::string ma_meta_path() {
  std::lock_guard lk(g_ma_meta_mu);
  if (!g_ma_meta_override.empty()) return g_ma_meta_override;
  return paths().CUSTOM_DIR + "/multiaccount/meta.json";
}

std::string ma_clean_alias(const std::string& alias) { return trim(utf8_cut(trim(alias), MA_ALIAS_MAX)); }

std::string ma_claude_home() { return paths().HOME + "/.claude"; }

// `email` and `org` of a folder's .claude.json (its oauthAccount), each "" when missing.
std::pair<std::string, std::string> ma_file_identity(const std::string& dir) {
  auto text = read_file(fs::path(dir) / ".claude.json", 16 * 1024 * 1024);
  if (!text) return {"", ""};
  json doc = parse_json_or(*text, nullptr);
  if (!doc.is_object()) return {"", ""};
  auto it = doc.find("oauthAccount");
  if (it == doc.end() || !it->is_object()) return {"", ""};
  return {json_text(*it, "emailAddress"), json_text(*it, "organizationName")};
}

// The part of a listing row found for one configuration folder.
json ma_folder_state(const std::string& dir) {
  auto [email, org] = ma_file_identity(dir);
  json st = _ma_auth_status(dir);
  bool logged_in;
  if (st.value("ok", false)) {
    logged_in = st.value("logged_in", false);
    if (!json_str(st, "email").empty()) email = json_str(st, "email");
    if (!json_str(st, "org").empty()) org = json_str(st, "org");
  } else {
    logged_in = !email.empty() || _ma_token(dir).first.has_value();
  }
  return {{"logged_in", logged_in}, {"email", email}, {"org", org}};
}

// Moves the sessions of a real `projects` folder into ~/.claude/projects; false when the
// folder could not be listed.
bool ma_merge_projects(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  fs::directory_iterator it(from, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    fs::path target = into / it->path().filename();
    fs::create_directories(target, ec);
    std::error_code lec;
    for (fs::directory_iterator e(it->path(), lec), eend; !lec && e != eend; e.increment(lec)) {
      fs::path dest = target / e->path().filename();
      std::error_code xec;
      if (fs::exists(fs::symlink_status(dest, xec))) continue;
      fs::rename(e->path(), dest, xec);
      if (xec) {  // another file system: copy, then remove
        std::error_code cec;
        fs::copy(e->path(), dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, cec);
        if (!cec) fs::remove_all(e->path(), cec);
      }
    }
  }
  return true;
}

// Whether a regular file lies anywhere below `dir`.
bool ma_holds_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

}  // namespace

double _ma_now() { return g_ma_clock ? g_ma_clock() : now_seconds(); }
void _ma_set_clock_for_tests(double (*clock)()) { g_ma_clock = clock; }

void _ma_set_meta_path_for_tests(const std::string& path) {
  std::lock_guard lk(g_ma_meta_mu);
  g_ma_meta_override = path;
}

bool _ma_enabled() {
  auto text = read_file(ma_meta_path(), 1024 * 1024);
  if (!text) return false;
  json meta = parse_json_or(*text, nullptr);
  if (!meta.is_object()) return false;
  auto it = meta.find("enabled");
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::string MA_DIR() { return paths().DATA_DIR + "/accounts"; }

json _ma_accounts() {
  json list = setting("ma_accounts", json::array());
  if (!list.is_array()) return json::array();
  json out = json::array();
  for (auto& a : list)
    if (a.is_object() && !json_str(a, "id").empty()) out.push_back(a);
  return out;
}

std::optional<json> _ma_find(const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (auto& a : _ma_accounts())
    if (json_str(a, "id") == id) return a;
  return std::nullopt;
}

std::string _ma_main_dir() {
  std::string d = json_str(settings_snapshot(), "ma_main_dir");
  return !d.empty() && is_dir(d) ? d : "";
}

std::string _ma_main_projects_dir() {
  std::string d = _ma_main_dir();
  return d.empty() ? paths().PROJECTS_DIR : (fs::path(d) / "projects").string();
}

std::map<std::string, std::string> _ma_env(const std::string& account) {
  if (!_ma_enabled()) return {};
  std::string id = account.empty() ? json_str(settings_snapshot(), "ma_active") : account;
  if (id.empty() || id == "main") {
    std::string d = _ma_main_dir();
    if (d.empty()) return {};
    return {{"CLAUDE_CONFIG_DIR", d}};
  }
  auto a = _ma_find(id);
  if (!a) return {};
  std::string d = json_str(*a, "dir");
  if (d.empty() || !is_dir(d)) return {};
  return {{"CLAUDE_CONFIG_DIR", d}};
}

std::optional<std::map<std::string, std::string>> _ma_cli_env(const std::string& id) {
  if (id == "main") {
    std::string d = _ma_main_dir();
    if (d.empty()) return std::map<std::string, std::string>{};
    return std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", d}};
  }
  auto a = _ma_find(id);
  if (!a) return std::nullopt;
  std::string d = json_str(*a, "dir");
  if (d.empty() || !is_dir(d)) return std::nullopt;
  return std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", d}};
}

std::string _ma_active() {
  std::string a = json_str(settings_snapshot(), "ma_active");
  return a.empty() ? "main" : a;
}

bool _ma_known_account(const std::string& account) {
  return account == "main" || _ma_find(account).has_value();
}

std::vector<std::string> _ma_extra_projects_dirs() {
  std::vector<std::string> out;
  if (!_ma_enabled()) return out;
  if (!_ma_main_dir().empty()) out.push_back(_ma_main_projects_dir());
  for (auto& a : _ma_accounts()) {
    std::string d = json_str(a, "dir");
    if (!d.empty()) out.push_back((fs::path(d) / "projects").string());
  }
  return out;
}

void _ma_link_main_projects() {
  std::string main = json_str(settings_snapshot(), "ma_main_dir");
  if (main.empty() || !is_dir(main)) return;
  fs::path link = fs::path(main) / "projects";
  fs::path target = paths().PROJECTS_DIR;
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  if (fs::is_symlink(st)) return;
  if (fs::is_directory(st)) {
    fs::create_directories(target, ec);
    if (!ma_merge_projects(link, target)) return;
    // What could not be moved (names the shared folder holds already, plain files) is put
    // aside, never deleted: a session continued here may be longer than its shared namesake.
    if (ma_holds_files(link)) {
      for (int n = 1; n < 100; ++n) {
        fs::path aside = fs::path(main) / (n == 1 ? "projects.unmerged" : "projects.unmerged-" + std::to_string(n));
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(link, aside, ec);
        break;
      }
      // Nowhere to put it aside: the folder stays as it is, unlinked, rather than be deleted.
      if (fs::exists(fs::symlink_status(link, ec))) return;
    }
    fs::remove_all(link, ec);
  }
  if (fs::exists(fs::symlink_status(link, ec))) return;
  fs::create_directories(target, ec);
  fs::create_directory_symlink(target, link, ec);
}

void link_main_sessions() { _ma_link_main_projects(); }

std::string _ma_keychain_service(const std::string& config_dir) {
  return std::string(_KEYCHAIN_SERVICE) + "-" + sha256_hex(nfc(config_dir)).substr(0, 8);
}

json _ma_auth_status(const std::string& config_dir) {
  {
    std::lock_guard lk(_ma_status_lock);
    auto it = _ma_status_cache.find(config_dir);
    if (it != _ma_status_cache.end() && _ma_now() - it->second.at < MA_STATUS_TTL) return it->second.status;
  }
  json st = {{"ok", false}, {"logged_in", false}, {"email", ""}, {"org", ""}, {"plan", ""}};
  try {
    ProcessOptions o;
    o.argv = {CLAUDE_BIN(), "auth", "status", "--json"};
    if (!config_dir.empty()) o.env_add["CLAUDE_CONFIG_DIR"] = config_dir;
    RunResult r = run_capture(o, 15);
    json doc = r.timed_out ? json() : parse_json_or(r.out, nullptr);
    if (doc.is_object()) {
      auto li = doc.find("loggedIn");
      st = {{"ok", true},
            {"logged_in", li != doc.end() && li->is_boolean() && li->get<bool>()},
            {"email", json_text(doc, "email")},
            {"org", json_text(doc, "orgName")},
            {"plan", json_text(doc, "subscriptionType")}};
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lk(_ma_status_lock);
  _ma_status_cache[config_dir] = {st, _ma_now()};
  return st;
}

void _ma_forget_auth_status(const std::string& config_dir) {
  std::lock_guard lk(_ma_status_lock);
  _ma_status_cache.erase(config_dir);
}

void _ma_clear_limits_cache() {
  std::lock_guard lk(_limits_mutex());
  _ma_limits_cache.clear();
}

void _ma_reset_caches() {
  {
    std::lock_guard lk(_ma_status_lock);
    _ma_status_cache.clear();
  }
  _ma_clear_limits_cache();
}

// ---------------------------------------------------------------- the account list

json ma_list() {
  _ma_autopin_main();
  _ma_link_main_projects();
  json rows = json::array();
  for (auto& a : _ma_accounts()) {
    std::string id = json_str(a, "id"), dir = json_str(a, "dir");
    json row = ma_folder_state(dir);
    row["id"] = id;
    row["alias"] = json_str(a, "alias").empty() ? id : json_str(a, "alias");
    row["dir"] = dir;
    rows.push_back(row);
  }
  json main = {{"pinned", false}};
  std::string md = _ma_main_dir();
  if (!md.empty()) {
    main = ma_folder_state(md);
    main["pinned"] = true;
  }
  json s = settings_snapshot();
  return {{"accounts", rows}, {"active", json_str(s, "ma_active")}, {"main_alias", json_str(s, "ma_main_alias")},
          {"main", main}};
}

json ma_alias(const std::string& id, const std::string& alias) {
  std::string a = ma_clean_alias(alias);
  if (a.empty()) return {{"error", "alias required"}};
  bool found = false;
  settings_update([&](json& rec) {
    if (id == "main") {
      rec["ma_main_alias"] = a;
      found = true;
      return;
    }
    if (!rec.contains("ma_accounts") || !rec["ma_accounts"].is_array()) return;
    for (auto& acc : rec["ma_accounts"])
      if (acc.is_object() && json_str(acc, "id") == id) {
        acc["alias"] = a;
        found = true;
        return;
      }
  });
  if (!found) return {{"error", "not found"}};
  return {{"ok", true}};
}

json ma_add(const std::string& alias) {
  std::string a = ma_clean_alias(alias);
  if (a.empty()) return {{"error", "alias required"}};
  json record;
  std::string error;
  settings_update([&](json& rec) {
    json list = rec.contains("ma_accounts") && rec["ma_accounts"].is_array() ? rec["ma_accounts"] : json::array();
    std::set<std::string> used;
    for (auto& acc : list)
      if (acc.is_object()) used.insert(json_str(acc, "id"));
    int n = 1;
    while (used.count("a" + std::to_string(n))) ++n;
    std::string id = "a" + std::to_string(n);
    fs::path dir = fs::path(MA_DIR()) / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!is_dir(dir)) {
      error = "계정 폴더를 만들지 못했습니다: " + dir.string();
      return;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    record = {{"id", id}, {"alias", a}, {"dir", dir.string()}};
    list.push_back(record);
    rec["ma_accounts"] = list;
  });
  if (!error.empty()) return {{"error", error}};
  std::string dir = json_str(record, "dir");
  return {{"ok", true},
          {"id", record["id"]},
          {"alias", a},
          {"dir", dir},
          {"login_cmd", "CLAUDE_CONFIG_DIR=\"" + dir + "\" claude"}};
}

json ma_remove(const std::string& id) {
  bool found = false;
  settings_update([&](json& rec) {
    if (!rec.contains("ma_accounts") || !rec["ma_accounts"].is_array()) return;
    json kept = json::array();
    for (auto& acc : rec["ma_accounts"]) {
      if (!found && acc.is_object() && json_str(acc, "id") == id) {
        found = true;
        continue;
      }
      kept.push_back(acc);
    }
    if (!found) return;
    rec["ma_accounts"] = kept;
    if (json_str(rec, "ma_active") == id) rec["ma_active"] = "";
  });
  if (!found) return {{"error", "not found"}};
  return {{"ok", true}};
}

json ma_set_active(const std::string& id) {
  if (!id.empty() && id != "main" && !_ma_find(id)) return {{"error", "not found"}};
  std::string stored = id == "main" ? "" : id;
  settings_update([&](json& rec) { rec["ma_active"] = stored; });
  return {{"ok", true}, {"active", stored}};
}

json ma_login(const std::string& id) {
  if (id == "main") {
    std::string d = _ma_main_dir();
    if (d.empty()) return {{"ok", false}, {"error", "not pinned"}};
    return claude_login(d);
  }
  auto a = _ma_find(id);
  if (!a) return {{"ok", false}, {"error", "not found"}};
  return claude_login(json_str(*a, "dir"));
}

// ---------------------------------------------------------------- pinning

bool _ma_pin_main_credentials(const std::string& dst) {
  std::error_code ec;
  const fs::path home = ma_claude_home();
  // The identity file sits inside ~/.claude with some versions and beside it (~/.claude.json)
  // with the default folder of others.
  for (const fs::path& src : {home / ".claude.json", fs::path(paths().HOME) / ".claude.json"}) {
    if (!is_file(src)) continue;
    fs::path to = fs::path(dst) / ".claude.json";
    if (fs::copy_file(src, to, fs::copy_options::overwrite_existing, ec)) {
      auto t = fs::last_write_time(src, ec);
      if (!ec) fs::last_write_time(to, t, ec);
    }
    break;
  }
  fs::path creds = home / ".credentials.json";
  if (is_file(creds)) {
    auto text = read_file(creds, 16 * 1024 * 1024);
    if (text && write_file_atomic(fs::path(dst) / ".credentials.json", *text, 0600))
      return _ma_token(dst).first.has_value();
  }
  auto pw = keychain_password(_KEYCHAIN_SERVICE, MA_KEYCHAIN_WAIT);
  if (!pw || pw->empty()) return false;
  std::string acct = keychain_account(_KEYCHAIN_SERVICE).value_or("Claude Code");
  if (!keychain_store(_ma_keychain_service(dst), acct, *pw)) return false;
  return _ma_token(dst).first.has_value();
}

json _ma_autopin_main() {
  json no = {{"pinned", false}, {"needs_login", false}};
  if (!_ma_enabled() || !json_str(settings_snapshot(), "ma_main_dir").empty()) return no;
  // Two requests at once would copy twice; the first one's folder wins.
  static std::mutex pinning;
  std::lock_guard lk(pinning);
  if (!json_str(settings_snapshot(), "ma_main_dir").empty()) return no;
  fs::path dir = fs::path(MA_DIR()) / "main";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!is_dir(dir)) return no;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  bool usable = _ma_pin_main_credentials(dir.string());
  settings_update([&](json& rec) { rec["ma_main_dir"] = dir.string(); });
  _ma_forget_auth_status(dir.string());
  _ma_link_main_projects();
  return {{"pinned", true}, {"needs_login", !usable}};
}

// ---------------------------------------------------------------- tokens and limits

std::pair<std::optional<std::string>, long long> _ma_token(const std::string& config_dir) {
  if (config_dir.empty()) return {std::nullopt, 0};
  if (auto text = read_file(fs::path(config_dir) / ".credentials.json", 16 * 1024 * 1024)) {
    json doc = parse_json_or(*text, nullptr);
    if (doc.is_object() && doc.contains("claudeAiOauth") && doc["claudeAiOauth"].is_object()) {
      auto t = _oauth_pair(doc["claudeAiOauth"]);
      if (t.first) return t;
    }
  }
  if (auto kc = keychain_password(_ma_keychain_service(config_dir), MA_KEYCHAIN_WAIT)) {
    if (auto o = _creds_from_keychain_text(*kc)) return _oauth_pair(*o);
  }
  return {std::nullopt, 0};
}

json ma_limits(const std::string& id) {
  auto a = id == "main" ? std::nullopt : _ma_find(id);
  if (!a) return {{"error", "not found"}};
  {
    std::lock_guard lk(_limits_mutex());
    auto it = _ma_limits_cache.find(id);
    if (it != _ma_limits_cache.end() && _ma_now() - it->second.at < MA_LIMITS_TTL) return it->second.limits;
  }
  std::string dir = json_str(*a, "dir");
  // The CLI renews the account's token itself when asked for its status; renewing it here
  // would leave the CLI with a refresh token that no longer works.
  auto [token, expiry] = _ma_token(dir);
  if (!token) {
    _ma_auth_nudge(dir);
    token = _ma_token(dir).first;
    if (!token) return {{"error", "no_credentials"}};
  }
  if (expiry > 0 && static_cast<double>(expiry) / 1000.0 - now_seconds() < 60) {
    _ma_auth_nudge(dir);
    if (auto t = _ma_token(dir).first) token = t;
  }
  UsageRaw raw = _fetch_usage_raw(*token);
  if (raw.status == 401) {
    _ma_auth_nudge(dir);
    auto t = _ma_token(dir).first;
    if (!t) return {{"error", "token_expired"}};
    raw = _fetch_usage_raw(*t);
    if (raw.failed || raw.status != 200) return {{"error", "token_expired"}};
  } else if (raw.failed) {
    return {{"error", "fetch_failed"}};
  } else if (raw.status < 200 || raw.status >= 300) {
    return {{"error", "http_" + std::to_string(raw.status)}};
  }
  double at = now_seconds();
  json result = {{"limits", _limit_rows(raw.body)}, {"fetched_at", at}};
  std::lock_guard lk(_limits_mutex());
  _ma_limits_cache[id] = {result, _ma_now()};
  return result;
}

}  // namespace quillory
