#include "core/settings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "platform/platform.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

const std::vector<std::string> EFFORTS = {"low", "medium", "high", "xhigh", "max"};
const std::vector<std::string> PERM_MODES = {"edits", "std", "full"};

namespace {

const std::vector<std::string> DEFAULT_MODELS = {"haiku", "sonnet", "opus", "fable"};
constexpr int PW_ITERATIONS = 200000;

Paths g_paths;
std::mutex g_settings_mu;  // the record and its file
json g_record = json::object();
std::shared_mutex g_run_mu;  // run settings, WORKDIR, CLAUDE_BIN
RunSettings g_run;
std::string g_workdir, g_agents_dir, g_claude_bin = "claude";

bool contains_str(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string home_dir() {
  std::string h = env_or("HOME");
  if (!h.empty()) return h;
  return fs::current_path().string();
}

// The program's own folder: where static/ and custom_features/ live beside the executable,
// else the source tree it was built from.
std::string find_base() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path d = exe.parent_path(); !d.empty(); d = d.parent_path()) {
      if (is_file(d / "static" / "index.html")) return d.string();
      if (d == d.root_path()) break;
    }
  }
  return QUILLORY_SOURCE_DIR;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

// Entries of a folder, sorted; empty when it cannot be listed. Listing errors never escape.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// True when anything, even a dangling link, has this name.
bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Integer setting clamped to what the run settings hold; negative and non-integers give 0.
int clamp_nonneg_int(const json& v) {
  long long n = json_int(v).value_or(0);
  return static_cast<int>(std::clamp(n, 0LL, static_cast<long long>(INT_MAX)));
}

std::vector<std::string> str_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (auto& x : v)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// Saves under the caller's hold of g_settings_mu.
void save_locked() { _save_config(g_record); }

}  // namespace

const Paths& paths() { return g_paths; }

bool is_effort(const std::string& e) { return contains_str(EFFORTS, e); }
bool is_perm_mode(const std::string& m) { return contains_str(PERM_MODES, m); }

RunSettings run_settings() {
  std::shared_lock lk(g_run_mu);
  return g_run;
}
std::string WORKDIR() {
  std::shared_lock lk(g_run_mu);
  return g_workdir;
}
std::string AGENTS_DIR() {
  std::shared_lock lk(g_run_mu);
  return g_agents_dir;
}
std::string CLAUDE_BIN() {
  std::shared_lock lk(g_run_mu);
  return g_claude_bin;
}
void set_claude_bin(const std::string& bin) {
  std::unique_lock lk(g_run_mu);
  g_claude_bin = bin;
}
void set_model_families(const std::vector<std::string>& families, const std::map<std::string, std::string>& args) {
  std::unique_lock lk(g_run_mu);
  g_run.MODELS = families.empty() ? DEFAULT_MODELS : families;
  g_run.MODEL_ARGS = args;
}

json _load_config() {
  auto text = read_file(g_paths.CONFIG_PATH);
  if (!text) return json::object();
  json v = parse_json_or(*text, json());
  if (!v.is_object() || v.empty()) return json::object();
  return v;
}

bool _save_config(const json& record) {
  if (g_paths.CONFIG_PATH.empty()) return false;
  return write_file_atomic(g_paths.CONFIG_PATH, dump_json(record, 2), 0600);
}

json settings_snapshot() {
  std::lock_guard lk(g_settings_mu);
  return g_record;
}

json setting(const std::string& key, const json& def) {
  std::lock_guard lk(g_settings_mu);
  auto it = g_record.find(key);
  if (it == g_record.end()) return def;
  return *it;
}

void settings_update(const std::function<void(json&)>& change) {
  std::lock_guard lk(g_settings_mu);
  change(g_record);
  save_locked();
}

std::string _hash_pw(const std::string& password, std::optional<std::string> salt_hex) {
  std::string salt = salt_hex ? lower(*salt_hex) : random_hex(16);
  auto raw = from_hex(salt);
  if (!raw) throw std::invalid_argument("salt is not hex");
  return "pbkdf2$" + std::to_string(PW_ITERATIONS) + "$" + salt + "$" +
         pbkdf2_sha256_hex(password, *raw, PW_ITERATIONS, 32);
}

bool _verify_pw(const std::string& password, const std::string& stored) {
  if (password.empty() || stored.empty()) return false;
  if (!starts_with(stored, "pbkdf2$")) return ct_equal(password, stored);
  auto parts = split(stored, '$');
  if (parts.size() != 4) return false;
  auto iters = parse_int(parts[1]);
  auto salt = from_hex(parts[2]);
  if (!iters || *iters <= 0 || *iters > 100000000 || !salt || parts[3].empty()) return false;
  std::string key;
  try {
    key = pbkdf2_sha256_hex(password, *salt, static_cast<int>(*iters), 32);
  } catch (...) {
    return false;
  }
  return ct_equal(key, lower(parts[3]));
}

namespace {
std::function<void(const std::string&)> g_on_workdir;
}

void on_workdir_change(std::function<void(const std::string&)> fn) { g_on_workdir = std::move(fn); }

void set_workdir(const std::string& path) {
  // The in-memory value changes under the record's mutex too, so two concurrent calls
  // cannot leave WORKDIR and the stored `workdir` pointing at different folders.
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_workdir = path;
      g_agents_dir = (fs::path(path) / ".claude" / "agents").string();
    }
    r["workdir"] = path;
    std::vector<std::string> recent = str_list(r.value("recent_workdirs", json::array()));
    recent.erase(std::remove(recent.begin(), recent.end(), path), recent.end());
    recent.insert(recent.begin(), path);
    if (recent.size() > 5) recent.resize(5);
    r["recent_workdirs"] = recent;
  });
  if (g_on_workdir) g_on_workdir(path);
}

// Each setter changes the run value and the record in one step under the record's mutex,
// so concurrent setters never leave the two disagreeing.
json set_default_model(const json& m) {
  std::string s = m.is_string() ? m.get<std::string>() : "";
  json out = {{"error", "bad model"}};
  std::lock_guard lk(g_settings_mu);
  {
    std::unique_lock rlk(g_run_mu);
    if (!contains_str(g_run.MODELS, s)) return out;
    g_run.DEFAULT_MODEL = s;
  }
  g_record["model"] = s;
  save_locked();
  return {{"ok", true}, {"model", s}};
}

json set_default_effort(const json& e) {
  std::string s = e.is_string() ? e.get<std::string>() : "";
  if (!contains_str(EFFORTS, s)) return {{"error", "bad effort"}};
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.DEFAULT_EFFORT = s;
    }
    r["effort"] = s;
  });
  return {{"ok", true}, {"effort", s}};
}

json set_timeout(const json& v) {
  int n = clamp_nonneg_int(v);
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.TIMEOUT = n;
    }
    r["timeout"] = n;
  });
  return {{"ok", true}, {"timeout", n}};
}

json set_concurrency(const json& v) {
  int n = clamp_nonneg_int(v);
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.CONCURRENCY = n;
    }
    r["concurrency"] = n;
  });
  return {{"ok", true}, {"concurrency", n}};
}

json set_permmode(const json& m) {
  std::string s = m.is_string() ? m.get<std::string>() : "";
  if (!contains_str(PERM_MODES, s)) s = "std";
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.PERMMODE = s;
    }
    r["permmode"] = s;
  });
  return {{"ok", true}, {"permmode", s}};
}

json set_selfdev(const json& on) {
  bool b = json_truthy(on);
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.SELFDEV = b;
    }
    r["selfdev"] = b;
  });
  return {{"ok", true}, {"selfdev", b}};
}

void set_pet_enabled(bool on) {
  settings_update([&](json& r) {
    {
      std::unique_lock lk(g_run_mu);
      g_run.PET_ENABLED = on;
    }
    r["pet"] = on;
  });
}

void widen_path() {
  std::string home = home_dir();
  std::vector<std::string> cands = {home + "/.claude/local", home + "/.local/bin", "/opt/homebrew/bin",
                                    "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin",
                                    home + "/.npm-global/bin", home + "/.volta/bin"};
  // Like the shell glob ~/.nvm/versions/node/*/bin: hidden names do not match.
  std::vector<std::string> nvm;
  for (auto& e : list_dir(fs::path(home) / ".nvm/versions/node"))
    if (e.filename().string()[0] != '.' && is_dir(e / "bin")) nvm.push_back((e / "bin").string());
  if (!nvm.empty()) cands.push_back(*std::max_element(nvm.begin(), nvm.end()));
  std::string path = env_or("PATH");
  for (auto& c : cands) {
    if (!is_dir(c) || contains(path, c)) continue;
    path = path.empty() ? c : c + ":" + path;
  }
  ::setenv("PATH", path.c_str(), 1);
}

namespace {
std::vector<std::string> claude_candidates() {
  std::string home = home_dir();
  return {home + "/.claude/local/claude", home + "/.local/bin/claude", "/opt/homebrew/bin/claude",
          "/usr/local/bin/claude", home + "/.npm-global/bin/claude", home + "/.volta/bin/claude",
          "/usr/local/lib/node_modules/.bin/claude"};
}
}  // namespace

std::vector<std::string> claude_search_places() {
  std::vector<std::string> out = {"PATH"};
  for (auto& c : claude_candidates()) out.push_back(c);
  return out;
}

bool claude_found() {
  std::string bin = CLAUDE_BIN();
  return contains(bin, "/") && is_file(bin) && ::access(bin.c_str(), X_OK) == 0;
}

std::string _find_claude() {
  if (auto own = system_claude_bin()) return own->empty() ? "claude" : *own;
  std::string path = env_or("PATH");
  for (auto& dir : split(path, ':')) {
    if (dir.empty()) continue;
    fs::path c = fs::path(dir) / "claude";
    if (is_file(c) && ::access(c.c_str(), X_OK) == 0) return c.string();
  }
  for (auto& c : claude_candidates())
    if (is_file(c) && ::access(c.c_str(), X_OK) == 0) return c;
  return "claude";
}

namespace {
// The program's own entries of the data folder. Only these are touched: a data folder set to
// a folder of the user's (QUILLORY_DATA) keeps everything else in it as it is.
const std::set<std::string>& own_files() {
  static const std::set<std::string> files = {
      "console.db",         "console.db-wal", "console.db-shm",    "console.db-journal",    "console_config.json",
      "chat_sessions.json", "vault.json",     "i18n_missing.json", "zem_last_update_check", "locks_off",
      "custom.css",         "custom.js"};
  return files;
}
}  // namespace

void tighten_data_dir(const std::string& dir) {
  const std::set<std::string>& files = own_files();
  static const std::set<std::string> folders = {"uploads", "custom_features", "accounts", "locks", "waiting", "runs"};
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  fs::permissions(dir, fs::perms::owner_all, ec);
  for (auto& e : list_dir(dir)) {
    std::string name = e.filename().string();
    auto type = fs::symlink_status(e, ec).type();
    if (type == fs::file_type::directory && folders.count(name)) fs::permissions(e, fs::perms::owner_all, ec);
    else if (type == fs::file_type::regular && files.count(name))
      fs::permissions(e, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

int remove_stale_temp_files(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  for (auto& e : list_dir(dir)) {
    std::string name = e.filename().string();
    auto tmp = name.rfind(".tmp");
    if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp == 0 || tmp + 4 == name.size()) continue;
    if (name.find_first_not_of("0123456789", tmp + 4) != std::string::npos) continue;
    // Of the program's own files, and of the run records (digits and ".json").
    std::string target = name.substr(1, tmp - 1);
    bool record = target.size() > 5 && ends_with(target, ".json") &&
                  target.find_first_not_of("0123456789") == target.size() - 5;
    if (!own_files().count(target) && !record) continue;
    if (fs::symlink_status(e, ec).type() == fs::file_type::regular && fs::remove(e, ec)) ++removed;
  }
  return removed;
}

void _seed_custom_features(const std::string& seed_dir, const std::string& custom_dir) {
  std::error_code ec;
  for (auto& sub : list_dir(seed_dir)) {
    if (!is_dir(sub)) continue;  // plain files at the top are not features
    fs::path target = fs::path(custom_dir) / sub.filename();
    if (!has_entry(target)) {
      copy_tree(sub, target);
      continue;
    }
    for (auto& f : list_dir(sub)) {
      if (!is_file(f) || f.filename() == "meta.json") continue;
      fs::path dst = target / f.filename();
      if (is_file(dst)) fs::permissions(dst, fs::perms(0644), ec);
      fs::copy_file(f, dst, fs::copy_options::overwrite_existing, ec);
    }
  }
}

void _remove_retired_features(const std::string& custom_dir) {
  std::error_code ec;
  for (const char* retired : {"harness-critic", "agent_preset"}) fs::remove_all(fs::path(custom_dir) / retired, ec);
}

void _move_old_files(const std::string& base, const std::string& db_path, const std::string& config_path) {
  std::error_code ec;
  for (auto [from, to] : {std::pair{base + "/console.db", db_path},
                          std::pair{base + "/console_config.json", config_path}}) {
    if (!is_file(from) || has_entry(to)) continue;
    fs::rename(from, to, ec);
    if (ec) {  // another file system: copy, then drop the old one
      fs::copy_file(from, to, ec);
      if (!ec) fs::remove(from, ec);
    }
  }
}

void startup() {
  widen_path();
  Paths p;
  std::string port = env_or("QUILLORY_PORT");
  if (!port.empty()) {
    auto n = parse_int(port);
    if (!n || *n < 0 || *n > 65535) throw std::runtime_error("QUILLORY_PORT is not a port number: " + port);
    p.PORT = static_cast<int>(*n);
  }
  p.BASE = find_base();
  p.STATIC = (fs::path(p.BASE) / "static").string();
  p.HOME = home_dir();
  const char* data_env = std::getenv("QUILLORY_DATA");
  p.DATA_DIR = (data_env && *data_env) ? std::string(data_env) : p.HOME + "/.quillory";
  std::error_code ec;
  if (!data_env && !fs::exists(p.DATA_DIR, ec) && is_dir(p.HOME + "/.vantrelle"))
    copy_tree(p.HOME + "/.vantrelle", p.DATA_DIR);
  p.UPLOADS_DIR = p.DATA_DIR + "/uploads";
  p.DB_PATH = p.DATA_DIR + "/console.db";
  p.CUSTOM_SEED = p.BASE + "/custom_features";
  p.CUSTOM_DIR = p.packaged ? p.DATA_DIR + "/custom_features" : p.CUSTOM_SEED;
  fs::create_directories(p.CUSTOM_DIR, ec);
  if (p.packaged && is_dir(p.CUSTOM_SEED)) _seed_custom_features(p.CUSTOM_SEED, p.CUSTOM_DIR);
  _remove_retired_features(p.CUSTOM_DIR);
  p.CONFIG_PATH = p.DATA_DIR + "/console_config.json";
  fs::create_directories(p.UPLOADS_DIR, ec);
  tighten_data_dir(p.DATA_DIR);
  _move_old_files(p.BASE, p.DB_PATH, p.CONFIG_PATH);
  p.PROJECTS_DIR = p.HOME + "/.claude/projects";

  std::lock_guard slk(g_settings_mu);
  g_paths = p;
  g_record = _load_config();
  // A password an older version kept in the clear (a hand-edited number included) is
  // replaced by its hash at once, so it never stays readable in the file.
  auto pw = g_record.find("access_password");
  if (pw != g_record.end() && (pw->is_string() || pw->is_number())) {
    std::string plain = json_str(g_record, "access_password");
    if (!plain.empty() && !starts_with(plain, "pbkdf2$")) {
      *pw = _hash_pw(plain);
      save_locked();
    }
  }

  RunSettings rs;
  const json& mc = g_record.contains("models_cache") && g_record["models_cache"].is_object()
                       ? g_record["models_cache"] : json::object();
  rs.MODELS = str_list(mc.value("families", json::array()));
  if (rs.MODELS.empty()) rs.MODELS = DEFAULT_MODELS;
  if (mc.contains("arg") && mc["arg"].is_object()) {
    for (auto& [k, v] : mc["arg"].items())
      if (v.is_string()) rs.MODEL_ARGS[k] = v.get<std::string>();
  } else {
    rs.MODEL_ARGS["fable"] = "claude-fable-5";
  }
  std::string model = json_str(g_record, "model");
  rs.DEFAULT_MODEL = contains_str(rs.MODELS, model) ? model : "sonnet";
  std::string effort = json_str(g_record, "effort");
  rs.DEFAULT_EFFORT = contains_str(EFFORTS, effort) ? effort : "high";
  rs.TIMEOUT = clamp_nonneg_int(g_record.value("timeout", json(0)));
  rs.CONCURRENCY = clamp_nonneg_int(g_record.value("concurrency", json(0)));
  std::string perm = json_str(g_record, "permmode");
  rs.PERMMODE = perm.empty() ? "std" : perm;
  rs.SELFDEV = json_truthy(g_record.value("selfdev", json(false)));
  rs.PET_ENABLED = json_truthy(g_record.value("pet", json(false)));

  std::string wd = json_str(g_record, "workdir");
  if (wd.empty()) wd = env_or("CLAUDE_HOME");
  if (wd.empty()) wd = p.HOME;
  std::unique_lock rlk(g_run_mu);
  g_run = rs;
  g_workdir = wd;
  g_agents_dir = (fs::path(wd) / ".claude" / "agents").string();
  g_claude_bin = _find_claude();
}

}  // namespace quillory
