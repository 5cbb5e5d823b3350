#include "accounts/limits.h"

#include <cmath>
#include <mutex>

#include "core/services.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

const std::vector<LimitField> _LIMIT_FIELDS = {
    {"five_hour", "5시간 세션"},
    {"seven_day", "7일 주간"},
    {"seven_day_sonnet", "주간 Sonnet"},
};

namespace {

std::mutex _refresh_lock;
double _refresh_cooldown = 0;  // under _refresh_lock

std::mutex _limits_lock;
std::optional<json> _limits_cache;  // under _limits_lock
double _limits_cache_at = 0;

constexpr double LIMITS_TTL = 60;
constexpr double REFRESH_COOLDOWN = 180;

std::string token_in(const json& o) { return json_text(o, "accessToken"); }

long long expiry_in(const json& o) {
  if (!o.is_object() || !o.contains("expiresAt")) return 0;
  const json& v = o["expiresAt"];
  if (v.is_number_float()) return std::isfinite(v.get<double>()) ? static_cast<long long>(v.get<double>()) : 0;
  return json_int(v).value_or(0);
}

json oauth_part(const json& file) {
  auto it = file.find("claudeAiOauth");
  return it != file.end() && it->is_object() ? *it : json::object();
}

std::optional<json> read_credentials_file() {
  auto text = read_file(_credentials_path(), 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  json doc = parse_json_or(*text, nullptr);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// The renewed credentials replace the file in one step, readable by the user only; a failed
// write leaves the old file (the new token is still used).
void write_credentials(const json& doc) { write_file_atomic(_credentials_path(), dump_json(doc), 0600); }

std::string user_agent() { return service_base("user_agent"); }

}  // namespace

std::mutex& _limits_mutex() { return _limits_lock; }

std::pair<std::optional<std::string>, long long> _oauth_pair(const json& o) {
  std::string t = token_in(o);
  if (t.empty()) return {std::nullopt, 0};
  return {t, expiry_in(o)};
}

std::string _credentials_path() { return paths().HOME + "/.claude/.credentials.json"; }

std::optional<json> _creds_from_keychain_text(const std::string& text) {
  json doc = parse_json_or(text, nullptr);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("claudeAiOauth");
  if (it != doc.end() && it->is_object()) return *it;
  return doc;
}

std::optional<json> _read_keychain_creds() {
  auto text = keychain_password(_KEYCHAIN_SERVICE);
  if (!text) return std::nullopt;
  return _creds_from_keychain_text(*text);
}

std::pair<std::optional<std::string>, long long> _oauth_token() {
  if (auto kc = _read_keychain_creds()) {
    std::string t = token_in(*kc);
    if (!t.empty()) return {t, expiry_in(*kc)};
  }
  auto file = read_credentials_file();
  if (!file) return {std::nullopt, 0};
  json o = oauth_part(*file);
  std::string t = token_in(o);
  if (t.empty()) return {std::nullopt, 0};
  return {t, expiry_in(o)};
}

std::optional<json> _renewed_credentials(const json& creds, const std::string& answer, long long now_ms) {
  json a = parse_json_or(answer, nullptr);
  if (!a.is_object() || !a.contains("access_token") || !a["access_token"].is_string()) return std::nullopt;
  json c = creds.is_object() ? creds : json::object();
  c["accessToken"] = a["access_token"];
  if (a.contains("refresh_token") && a["refresh_token"].is_string()) c["refreshToken"] = a["refresh_token"];
  long long in = 3600;
  if (a.contains("expires_in")) {
    const json& v = a["expires_in"];
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 1e12)
      in = static_cast<long long>(v.get<double>());
    else if (auto n = json_int(v); n && *n > -1000000000000LL && *n < 1000000000000LL)
      in = *n;
  }
  c["expiresAt"] = now_ms + in * 1000;
  return c;
}

std::optional<std::string> _refresh_oauth() {
  std::lock_guard lk(_refresh_lock);
  double now = now_seconds();
  if (now < _refresh_cooldown) return std::nullopt;
  auto file = read_credentials_file();
  if (!file) return std::nullopt;
  json o = oauth_part(*file);
  if (static_cast<double>(expiry_in(o)) / 1000.0 > now + 60) {
    std::string t = token_in(o);
    if (t.empty()) return std::nullopt;
    return t;
  }
  std::string refresh = json_text(o, "refreshToken");
  if (refresh.empty()) return std::nullopt;
  FetchRequest req;
  req.method = "POST";
  req.url = service_url("oauth_token_base", "/v1/oauth/token");
  req.content_type = "application/x-www-form-urlencoded";
  req.body = "grant_type=refresh_token&refresh_token=" + percent_encode(refresh) +
             "&client_id=" + percent_encode(service_base("oauth_client_id"));
  req.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
  req.timeout_s = 15;
  FetchResult got = http_fetch(req);
  std::optional<json> renewed;
  if (got.ok()) renewed = _renewed_credentials(o, got.body, static_cast<long long>(now_seconds() * 1000));
  if (!renewed) {
    _refresh_cooldown = now_seconds() + REFRESH_COOLDOWN;
    return std::nullopt;
  }
  _refresh_cooldown = 0;
  (*file)["claudeAiOauth"] = *renewed;
  write_credentials(*file);
  return (*renewed)["accessToken"].get<std::string>();
}

UsageRaw _fetch_usage_raw(const std::string& token) {
  return _oauth_get(service_url("oauth_usage_base", "/api/oauth/usage"), token);
}

UsageRaw _oauth_get(const std::string& url, const std::string& token,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  FetchRequest req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"User-Agent", user_agent()}};
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  req.timeout_s = 15;
  FetchResult got = http_fetch(req);
  UsageRaw r;
  if (!got.error.empty() || got.status == 0) {
    r.failed = true;
    return r;
  }
  r.status = got.status;
  if (got.ok()) {
    r.body = parse_json_or(got.body, nullptr);
    if (!r.body.is_object()) r.failed = true;
  }
  return r;
}

json _limit_rows(const json& answer) {
  json rows = json::array();
  if (!answer.is_object()) return rows;
  for (const auto& f : _LIMIT_FIELDS) {
    auto it = answer.find(f.key);
    if (it == answer.end() || !it->is_object()) continue;
    rows.push_back({{"key", f.key},
                    {"label", f.label},
                    {"utilization", it->value("utilization", json())},
                    {"resets_at", it->value("resets_at", json())}});
  }
  return rows;
}

void _ma_auth_nudge(const std::string& config_dir) {
  try {
    ProcessOptions o;
    o.argv = {CLAUDE_BIN(), "auth", "status"};
    if (!config_dir.empty() && is_dir(config_dir)) o.env_add["CLAUDE_CONFIG_DIR"] = config_dir;
    run_capture(o, 20);
  } catch (const std::exception&) {
  }
}

json fetch_limits() {
  {
    std::lock_guard lk(_limits_lock);
    if (_limits_cache && now_seconds() - _limits_cache_at < LIMITS_TTL) return *_limits_cache;
  }
  auto [token, expiry] = _oauth_token();
  if (!token) return {{"error", "no_credentials"}};
  double now = now_seconds();
  if (expiry > 0 && static_cast<double>(expiry) / 1000.0 - now < 60) {
    if (auto t = _refresh_oauth()) token = t;
    if (static_cast<double>(expiry) / 1000.0 <= now) {
      _ma_auth_nudge("");
      if (auto t = _oauth_token().first) token = t;
    }
  }
  UsageRaw raw = _fetch_usage_raw(*token);
  if (raw.status == 401) {
    auto t = _refresh_oauth();
    if (!t) {
      _ma_auth_nudge("");
      t = _oauth_token().first;
    }
    if (!t) return {{"error", "token_expired"}};
    raw = _fetch_usage_raw(*t);
    if (raw.failed || raw.status != 200) return {{"error", "token_expired"}};
  } else if (!raw.failed && (raw.status < 200 || raw.status >= 300)) {
    return {{"error", "http_" + std::to_string(raw.status)}};
  } else if (raw.failed) {
    return {{"error", "fetch_failed"}};
  }
  double at = now_seconds();
  json result = {{"limits", _limit_rows(raw.body)}, {"fetched_at", at}};
  std::lock_guard lk(_limits_lock);
  _limits_cache = result;
  _limits_cache_at = at;
  return result;
}

void reset_limits_state() {
  {
    std::lock_guard lk(_limits_lock);
    _limits_cache.reset();
    _limits_cache_at = 0;
  }
  std::lock_guard lk(_refresh_lock);
  _refresh_cooldown = 0;
}

}  // namespace quillory
