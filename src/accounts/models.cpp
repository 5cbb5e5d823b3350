#include "accounts/models.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "accounts/cli_setup.h"
#include "accounts/limits.h"
#include "core/services.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/http_fetch.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

const std::vector<std::string> ALIASED = {"opus", "haiku", "sonnet"};
const std::vector<std::string> _BASE_MODELS = {"haiku", "sonnet", "opus", "fable"};

std::string _family_of(const std::string& id) {
  if (!starts_with(id, "claude-")) return "";
  size_t i = 7;
  while (i < id.size() && id[i] >= 'a' && id[i] <= 'z') ++i;
  return id.substr(7, i - 7);
}

json _models_from_answer(const json& answer) {
  std::map<std::string, std::pair<std::string, std::string>> newest;  // family -> (created_at, id)
  json ids = json::array();
  const json* data = nullptr;
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) data = &answer["data"];
  if (data) {
    for (const auto& m : *data) {
      if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
      std::string id = m["id"].get<std::string>();
      ids.push_back(id);
      std::string fam = _family_of(id);
      if (fam.empty()) continue;
      std::string created = json_str(m, "created_at");
      auto it = newest.find(fam);
      // Compared as text; on equal values the first one seen stays.
      if (it == newest.end() || created > it->second.first) newest[fam] = {created, id};
    }
  }
  json families = json::array();
  for (const auto& f : _BASE_MODELS)
    if (newest.count(f)) families.push_back(f);
  for (const auto& [f, _] : newest)  // a map: ascending text order
    if (std::find(_BASE_MODELS.begin(), _BASE_MODELS.end(), f) == _BASE_MODELS.end()) families.push_back(f);
  json arg = json::object();
  for (const auto& [f, v] : newest)
    if (std::find(ALIASED.begin(), ALIASED.end(), f) == ALIASED.end()) arg[f] = v.second;
  return {{"families", families}, {"arg", arg}, {"ids", ids}};
}

namespace {

UsageRaw list_models(const std::string& token) {
  return _oauth_get(service_url("models_base", "/v1/models?limit=100"), token, {{"anthropic-version", "2023-06-01"}});
}

bool ok_status(int s) { return s >= 200 && s < 300; }

// The previous discovery's ids, or none when no cache was ever stored.
std::optional<std::set<std::string>> cached_ids() {
  json mc = setting("models_cache");
  if (!mc.is_object() || !mc.contains("ids") || !mc["ids"].is_array()) return std::nullopt;
  std::set<std::string> out;
  for (auto& v : mc["ids"])
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

json new_ids(const json& found, const std::optional<std::set<std::string>>& before) {
  std::vector<std::string> out;
  if (before)
    for (auto& v : found["ids"])
      if (v.is_string() && !before->count(v.get<std::string>())) out.push_back(v.get<std::string>());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

json discover_models() {
  auto [token, expiry] = _oauth_token();
  if (!token) return {{"error", "no_credentials"}};
  if (expiry > 0 && static_cast<double>(expiry) / 1000.0 - now_seconds() < 60)
    if (auto t = _refresh_oauth()) token = t;
  UsageRaw got = list_models(*token);
  if (got.status == 401) {
    auto t = _refresh_oauth();
    if (!t) return {{"error", "token_expired"}};
    got = list_models(*t);
    if (got.failed || !ok_status(got.status)) return {{"error", "fetch_failed"}};
  } else if (!got.failed && !ok_status(got.status)) {
    return {{"error", "http_" + std::to_string(got.status)}};
  } else if (got.failed) {
    return {{"error", "fetch_failed"}};
  }
  return _models_from_answer(got.body);
}

void _apply_models(const json& found) {
  std::vector<std::string> families;
  for (auto& f : found.value("families", json::array()))
    if (f.is_string()) families.push_back(f.get<std::string>());
  if (families.empty()) families = _BASE_MODELS;
  std::map<std::string, std::string> args;
  json arg = found.value("arg", json::object());
  if (arg.is_object())
    for (auto& [k, v] : arg.items())
      if (v.is_string()) args[k] = v.get<std::string>();
  set_model_families(families, args);
  json cache = {{"families", families},
                {"arg", arg.is_object() ? arg : json::object()},
                {"ids", found.value("ids", json::array())},
                {"ts", static_cast<long long>(now_seconds())}};
  settings_update([&](json& r) { r["models_cache"] = cache; });
}

json refresh_models() {
  auto before = cached_ids();
  json found = discover_models();
  if (found.contains("error")) return {{"ok", false}, {"error", found["error"]}};
  _apply_models(found);
  return {{"ok", true}, {"families", run_settings().MODELS}, {"new", new_ids(found, before)}};
}

// ---------------------------------------------------------------- CLI version

std::string _first_version(const std::string& text) {
  auto digits = [&](size_t& i) {
    size_t s = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > s;
  };
  for (size_t start = 0; start < text.size(); ++start) {
    if (text[start] < '0' || text[start] > '9') continue;
    if (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') continue;
    size_t i = start;
    bool ok = digits(i);
    for (int k = 0; ok && k < 2; ++k) {
      ok = i < text.size() && text[i] == '.';
      ++i;
      ok = ok && digits(i);
    }
    if (ok) return text.substr(start, i - start);
  }
  return "";
}

std::string _cli_version() {
  try {
    ProcessOptions o;
    o.argv = {CLAUDE_BIN(), "--version"};
    RunResult r = run_capture(o, 10);
    if (r.timed_out) return "";
    return _first_version(r.out);
  } catch (const std::exception&) {
    return "";
  }
}

namespace {
std::mutex g_ver_mu;
std::string g_ver, g_ver_bin;
double g_ver_at = -1e18;
bool g_ver_busy = false;
constexpr double VERSION_TTL = 300;

void remember_version(const std::string& v) {
  std::lock_guard lk(g_ver_mu);
  g_ver = v;
  g_ver_bin = CLAUDE_BIN();
  g_ver_at = mono_seconds();
}
}  // namespace

std::string cli_version_cached() {
  std::string bin = CLAUDE_BIN();
  {
    std::lock_guard lk(g_ver_mu);
    bool fresh = g_ver_bin == bin && mono_seconds() - g_ver_at < VERSION_TTL;
    // One caller asks the CLI; the others answer with what is known meanwhile.
    if (fresh || g_ver_busy) return g_ver;
    g_ver_busy = true;
  }
  std::string v = claude_found() || _claude_installed() ? _cli_version() : "";
  remember_version(v);
  std::lock_guard lk(g_ver_mu);
  g_ver_busy = false;
  return v;
}

std::string _cli_latest() {
  FetchRequest req;
  req.url = service_url("cli_release_base", "/claude-code-releases/latest");
  req.headers = {{"User-Agent", std::string("Quillory/") + APP_VERSION}};
  req.timeout_s = 10;
  FetchResult got = http_fetch(req);
  if (!got.ok()) return "";
  return _first_version(got.body);
}

json update_check() {
  std::string installed = _cli_version();
  remember_version(installed);
  std::string latest = _cli_latest();
  auto a = _ver_tuple(installed), b = _ver_tuple(latest);
  bool has_update = !installed.empty() && !latest.empty() && b > a;
  auto before = cached_ids();
  json found = discover_models();
  json fresh = json::array();
  if (!found.contains("error")) {
    if (!before) _apply_models(found);  // the first discovery fills the cache silently
    else fresh = new_ids(found, before);
  }
  bool has_new = !fresh.empty();
  return {{"cli", {{"installed", installed}, {"latest", latest}, {"has_update", has_update}}},
          {"models", {{"has_new", has_new}, {"new", fresh}}},
          {"has", has_update || has_new}};
}

namespace {
std::atomic<double> g_update_timeout{300};
}  // namespace

void set_update_cli_timeout(double seconds) { g_update_timeout = seconds > 0 ? seconds : 300; }

json update_cli() {
  if (!_claude_installed()) return {{"ok", false}, {"error", "claude_not_found"}};
  RunResult r;
  try {
    ProcessOptions o;
    o.argv = {CLAUDE_BIN(), "update"};
    r = run_capture(o, g_update_timeout);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
  if (r.timed_out) return {{"ok", false}, {"error", "timeout"}};
  std::string output = utf8_tail(utf8_sanitize(trim(r.out) + r.err), 800);
  std::string version = _cli_version();
  remember_version(version);
  return {{"ok", r.code == 0}, {"version", version}, {"output", output}};
}

}  // namespace quillory
