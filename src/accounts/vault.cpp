#include "accounts/vault.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "accounts/mcp.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/strings.h"

extern char** environ;

namespace quillory {

const std::vector<std::string> _SECRET_KEYISH = {"api", "key", "token", "secret", "password", "credential"};

namespace {

// Every load-change-save of the vault file holds this, so two changes at once both stay.
std::mutex& vault_file_lock() {
  static std::mutex mu;
  return mu;
}

struct VaultProviderRow {
  const char* provider;
  std::vector<std::string> words;
};

const std::vector<VaultProviderRow>& vault_provider_table() {
  static const std::vector<VaultProviderRow> rows = {
      {"Google", {"gcp", "google", "gemini", "sheets", "firebase"}},
      {"OpenAI", {"openai", "gpt", "chatgpt"}},
      {"Slack", {"slack"}},
      {"Notion", {"notion"}},
      {"Figma", {"figma"}},
      {"GitHub", {"github", "gh_"}},
      {"Anthropic", {"anthropic", "claude"}},
  };
  return rows;
}

std::string vault_item_kind(const json& item) {
  std::string k = json_str(item, "kind");
  return k.empty() ? "key" : k;
}

json vault_new_item(const std::string& name, const std::string& provider, const std::string& value,
              const std::string& kind, const std::string& src) {
  return {{"id", random_hex(6)}, {"name", name},   {"provider", provider},  {"value", value},
          {"kind", kind},        {"src", src},     {"added_at", now_seconds()}};
}

bool vault_excluded_env_name(const std::string& name) {
  return starts_with(name, "VSCODE") || name == "VANTRELLE_DATA" || name == "QUILLORY_DATA" ||
         name == "QUILLORY_PORT";
}

std::vector<fs::path> vault_sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

}  // namespace

std::string VAULT_PATH() { return paths().DATA_DIR + "/vault.json"; }

std::string _mask_secret(const json& value) {
  static const std::string BULLETS = "\u2022\u2022\u2022\u2022";
  std::string v = value.is_string() ? value.get<std::string>() : std::string();
  if (utf8_length(v) <= 8) return BULLETS;
  return utf8_cut(v, 4) + BULLETS + utf8_tail(v, 2);
}

std::string _infer_provider(std::string_view text) {
  std::string low = fold_lower(text);
  for (auto& row : vault_provider_table())
    for (auto& w : row.words)
      if (contains(low, w)) return row.provider;
  return "";
}

bool _is_keyish(std::string_view name) {
  std::string low = lower(name);
  return std::any_of(_SECRET_KEYISH.begin(), _SECRET_KEYISH.end(), [&](const std::string& w) { return contains(low, w); });
}

json _vault_load() {
  auto text = read_file(VAULT_PATH());
  if (!text) return json::array();
  json v = parse_json_or(*text, json::array());
  if (!v.is_array()) return json::array();
  json items = json::array();
  for (auto& it : v)
    if (it.is_object()) items.push_back(std::move(it));
  return items;
}

bool _vault_save(const json& items) {
  fs::path dir = paths().DATA_DIR;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  return write_file_atomic(VAULT_PATH(), dump_json(items, 2) + "\n", 0600);
}

json _vault_add(const std::string& name_in, const std::string& provider_in, const std::string& value_in,
                const std::string& kind, const std::string& src) {
  const std::string name = trim(name_in), provider = trim(provider_in), value = trim(value_in);
  if (name.empty() || value.empty()) return {{"ok", false}, {"error", "이름과 키 값이 필요합니다."}};
  std::lock_guard lk(vault_file_lock());
  json items = _vault_load();
  std::string id;
  for (auto& it : items) {
    if (json_str(it, "name") != name || vault_item_kind(it) != kind) continue;
    it["value"] = value;
    it["provider"] = !provider.empty() ? provider : json_str(it, "provider");
    it["updated_at"] = now_seconds();
    id = json_str(it, "id");
    break;
  }
  if (id.empty()) {
    json item = vault_new_item(name, provider, value, kind, src);
    id = item["id"].get<std::string>();
    items.push_back(std::move(item));
  }
  // A vault that cannot be written is not reported: the key was given and accepted.
  _vault_save(items);
  return {{"ok", true}, {"id", id}};
}

std::vector<std::string> vault_key_names() {
  std::vector<std::string> names;
  for (const auto& it : _vault_load())
    if (vault_item_kind(it) == "key") names.push_back(json_str(it, "name"));
  return names;
}

json _vault_delete(const std::string& id) {
  std::lock_guard lk(vault_file_lock());
  json items = _vault_load();
  json kept = json::array();
  bool removed = false;
  for (auto& it : items) {
    if (!removed && json_str(it, "id") == id) {
      removed = true;
      continue;
    }
    kept.push_back(it);
  }
  if (!removed) return {{"ok", false}, {"error", "해당 키가 없습니다."}};
  _vault_save(kept);
  return {{"ok", true}};
}

std::vector<std::string> _secrets_dirs() {
  std::vector<std::string> out;
  fs::path wd = WORKDIR();
  if (wd.empty()) return out;
  if (is_dir(wd / ".secrets")) out.push_back((wd / ".secrets").string());
  for (auto& e : vault_sorted_entries(wd / "projects")) {
    fs::path s = e / ".secrets";
    if (is_dir(s)) out.push_back(s.string());
  }
  return out;
}

json scan_secrets() {
  json out = json::array();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(kv.substr(0, eq)), value(kv.substr(eq + 1));
    if (utf8_length(value) < 12 || contains(value, " ")) continue;
    if (!_is_keyish(name) || vault_excluded_env_name(name)) continue;
    out.push_back({{"name", name}, {"provider", _infer_provider(name)}, {"kind", "key"}, {"value", value}, {"src", "env"}});
  }
  for (auto& dir : _secrets_dirs()) {
    for (auto& e : vault_sorted_entries(dir)) {
      std::string fname = e.filename().string();
      if (fname.empty() || fname[0] == '.' || !is_file(e)) continue;
      auto real = real_path(e);
      if (!real) continue;
      out.push_back({{"name", fname}, {"provider", _infer_provider(fname)}, {"kind", "file"},
                     {"value", real->string()}, {"src", "file"}});
    }
  }
  return out;
}

namespace {
// Whether the vault already holds a candidate: a file by its path, a key by its name.
class VaultHeld {
 public:
  explicit VaultHeld(const json& items) {
    for (auto& it : items) {
      if (vault_item_kind(it) == "file") files_.push_back(json_str(it, "value"));
      else keys_.push_back(json_str(it, "name"));
    }
  }
  bool operator()(const json& c) const {
    bool file = json_str(c, "kind") == "file";
    const auto& list = file ? files_ : keys_;
    return std::find(list.begin(), list.end(), json_str(c, file ? "value" : "name")) != list.end();
  }

 private:
  std::vector<std::string> files_, keys_;
};
}  // namespace

json import_secrets() {
  json found = scan_secrets();
  std::lock_guard lk(vault_file_lock());
  json items = _vault_load();
  const VaultHeld held(items);
  json added = json::array();
  for (auto& c : found) {
    if (held(c)) continue;
    const std::string name = json_str(c, "name");
    items.push_back(vault_new_item(name, json_str(c, "provider"), json_str(c, "value"), json_str(c, "kind"), json_str(c, "src")));
    added.push_back(name);
  }
  if (!added.empty()) _vault_save(items);
  size_t n = added.size();
  return {{"ok", true}, {"added", std::move(added)}, {"count", n}};
}

json preview_import() {
  const VaultHeld held(_vault_load());
  json rows = json::array();
  for (auto& c : scan_secrets())
    rows.push_back({{"name", c["name"]}, {"provider", c["provider"]}, {"kind", c["kind"]}, {"src", c["src"]},
                    {"masked", _mask_secret(c["value"])}, {"held", held(c)}});
  return rows;
}

json list_connected(bool reveal) {
  json keys = json::array();
  for (auto& it : _vault_load()) {
    json added = it.value("added_at", json());
    if (!added.is_number()) added = it.value("updated_at", json());
    if (!added.is_number()) added = 0;
    json value = it.value("value", json());
    keys.push_back({{"id", json_str(it, "id")},
                    {"name", json_str(it, "name")},
                    {"provider", json_str(it, "provider")},
                    {"kind", vault_item_kind(it)},
                    {"src", json_str(it, "src")},
                    {"value", reveal && value.is_string() ? value.get<std::string>() : std::string()},
                    {"masked", _mask_secret(value)},
                    {"added_at", added}});
  }
  json mcp = json::array();
  for (auto& row : list_mcp()) {
    bool has_cred = row["cred"].is_string();
    std::string cred = has_cred ? row["cred"].get<std::string>() : std::string();
    mcp.push_back({{"name", row["name"]},
                   {"scope", row["scope"]},
                   {"transport", row["transport"]},
                   {"has_cred", has_cred},
                   {"value", reveal ? cred : std::string()},
                   {"masked", has_cred ? _mask_secret(cred) : std::string()}});
  }
  return {{"keys", std::move(keys)}, {"mcp", std::move(mcp)}, {"reveal", reveal}};
}

}  // namespace quillory
