#include "server/access.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "core/settings.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace quillory {

const char* const PROXY_HEADERS[9] = {"Cf-Connecting-Ip", "Cf-Ray",    "X-Forwarded-For",
                                      "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip",
                                      "Forwarded",        "Via",       "True-Client-Ip"};

namespace {

struct GuardRecord {
  int fails = 0;
  double until = 0;
};

// `_LOGIN_GUARD`: client key -> failures and lock end. The mutex is held through the password
// check as well, so parallel attempts cannot slip past a lock that the first of them earns.
std::mutex g_guard_mu;
std::map<std::string, GuardRecord> _LOGIN_GUARD;
std::function<double()> g_clock;  // guarded by g_guard_mu

double guard_now() { return g_clock ? g_clock() : now_seconds(); }

struct HostPort {
  std::string host;  // lower case; IPv6 in brackets
  std::optional<int> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<HostPort> parse_host_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  HostPort hp;
  std::string_view rest;
  if (s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = lower(s.substr(0, close + 1));
    rest = s.substr(close + 1);
  } else {
    auto colon = s.find(':');
    hp.host = lower(s.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (hp.host.empty() || hp.host == "[]") return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    int port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    hp.port = port;
  }
  for (char c : hp.host)
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return std::nullopt;
  return hp;
}

bool same_origin(const std::string& origin, const std::string& host_header) {
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lower(origin.substr(0, sep));
  auto o = parse_host_port(std::string_view(origin).substr(sep + 3));
  auto h = parse_host_port(trim(host_header));
  if (!o || !h) return false;
  std::optional<int> def;
  if (scheme == "http") def = 80;
  if (scheme == "https") def = 443;
  auto op = o->port ? o->port : def;
  auto hp = h->port ? h->port : def;
  return o->host == h->host && op && hp && *op == *hp;
}

// The run of lowercase hex digits after the first "zem_auth=" that has one.
std::string cookie_token(const std::string& cookie) {
  const std::string key = std::string(AUTH_COOKIE) + "=";
  for (size_t at = cookie.find(key); at != std::string::npos; at = cookie.find(key, at + 1)) {
    size_t i = at + key.size();
    size_t j = i;
    while (j < cookie.size() && ((cookie[j] >= '0' && cookie[j] <= '9') || (cookie[j] >= 'a' && cookie[j] <= 'f'))) ++j;
    if (j > i) return cookie.substr(i, j - i);
  }
  return "";
}

// Tokens are kept as SHA-256 digests, so the settings file never holds a usable cookie; a
// 32-digit entry is a plain token of an older version and still counts.
bool token_known(const std::string& token, const json& stored) {
  if (!stored.is_array()) return false;
  std::string digest = sha256_hex(token);
  bool found = false;
  for (auto& t : stored) {
    if (!t.is_string()) continue;
    const auto& s = t.get_ref<const std::string&>();
    bool eq = s.size() == 64 ? ct_equal(digest, s) : ct_equal(token, s);
    found = found || eq;
  }
  return found;
}

std::string client_key(const Ctx& ctx) {
  std::string cf = ctx.header("Cf-Connecting-Ip");
  if (!cf.empty()) return cf;
  std::string xff = ctx.header("X-Forwarded-For");
  if (!xff.empty()) return xff;
  return ctx.req.remote_addr;
}

std::string fmt_seconds(const char* pattern, long long n) {
  return replace_all(pattern, "%d", std::to_string(n));
}

bool has_password() { return !json_str(settings_snapshot(), "access_password").empty(); }

}  // namespace

bool loopback_peer(const httplib::Request& req) {
  const std::string& peer = req.remote_addr;
  return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

bool has_proxy_headers(const httplib::Request& req) {
  for (const char* name : PROXY_HEADERS) {
    size_t n = req.get_header_value_count(name);
    for (size_t i = 0; i < n; ++i)
      if (!req.get_header_value(name, i).empty()) return true;
  }
  return false;
}

bool host_names_this_server(const httplib::Request& req) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = lower(req.get_header_value("Host"));
  // Browsers leave out the port when it is the default one.
  std::string port = req.local_port == 80 ? "" : ":" + std::to_string(req.local_port);
  if (req.local_port == 80 && ends_with(host, ":80")) host.resize(host.size() - 3);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
}

bool cross_site_post(const httplib::Request& req) {
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin == "null") return true;
    if (same_origin(origin, req.get_header_value("Host"))) return false;
    // The tunnel may name the public host in X-Forwarded-Host; a page of another site cannot
    // set that header without a preflight, which this server never grants.
    std::string fwd = req.get_header_value("X-Forwarded-Host");
    if (!fwd.empty() && has_proxy_headers(req) && same_origin(origin, fwd)) return false;
    return true;
  }
  return lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site";
}

bool _is_local(const Ctx& ctx) {
  return loopback_peer(ctx.req) && !has_proxy_headers(ctx.req) && host_names_this_server(ctx.req);
}

bool _authed(const Ctx& ctx) {
  if (_is_local(ctx)) return true;
  json rec = settings_snapshot();
  if (json_str(rec, "access_password").empty()) return false;
  std::string token = cookie_token(ctx.header("Cookie"));
  if (token.empty()) return false;
  return token_known(token, rec.value("auth_tokens", json::array()));
}

bool screen_request(Ctx& ctx, bool is_post) {
  if (loopback_peer(ctx.req) && !has_proxy_headers(ctx.req) && !host_names_this_server(ctx.req)) {
    ctx.send_error(403, "bad host");
    return false;
  }
  if (is_post && cross_site_post(ctx.req)) {
    ctx.send_error(403, "bad origin");
    return false;
  }
  ctx.local = _is_local(ctx);
  ctx.authed = _authed(ctx);
  return true;
}

void refuse_unauthed(Ctx& ctx, bool is_post) {
  if (is_post)
    ctx.send_error(401, "auth required");
  else
    _send_login(ctx);
}

int login_lock_seconds(int fails) {
  if (fails < 5) return 0;
  if (fails - 5 >= 8) return 900;
  return std::min(900, 5 << (fails - 5));
}

void _login(Ctx& ctx, const json& payload) {
  std::string key = client_key(ctx);
  auto it_pw = payload.find("password");
  std::string password = it_pw != payload.end() && it_pw->is_string() ? it_pw->get<std::string>() : "";
  std::string stored = json_str(settings_snapshot(), "access_password");

  std::unique_lock lk(g_guard_mu);
  GuardRecord rec = _LOGIN_GUARD.count(key) ? _LOGIN_GUARD[key] : GuardRecord{};
  double now = guard_now();
  if (now < rec.until) {
    long long left = static_cast<long long>(rec.until - now);
    ctx.send_json({{"ok", false}, {"error", fmt_seconds("시도가 너무 많습니다. %d초 후 다시 시도하세요.", left)}});
    return;
  }
  if (!stored.empty() && _verify_pw(password, stored)) {
    _LOGIN_GUARD.erase(key);
    lk.unlock();
    std::string token = random_hex(16);
    std::string digest = sha256_hex(token);
    settings_update([&](json& r) {
      json list = r.value("auth_tokens", json::array());
      if (!list.is_array()) list = json::array();
      list.push_back(digest);
      while (list.size() > MAX_AUTH_TOKENS) list.erase(list.begin());
      r["auth_tokens"] = list;
    });
    std::string cookie = std::string(AUTH_COOKIE) + "=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
    if (lower(ctx.header("X-Forwarded-Proto")) == "https") cookie += "; Secure";
    ctx.res.set_header("Set-Cookie", cookie);
    ctx.send_json({{"ok", true}});
    return;
  }
  rec.fails += 1;
  int lock = login_lock_seconds(rec.fails);
  if (lock > 0) rec.until = now + lock;
  _LOGIN_GUARD[key] = rec;
  std::string msg;
  if (stored.empty())
    msg = "이 Mac에서 먼저 비밀번호를 설정해야 합니다.";
  else if (rec.fails >= 5)
    msg = fmt_seconds("비밀번호가 틀렸습니다. 시도가 많아 %d초간 잠깁니다.", lock);
  else
    msg = "비밀번호가 틀렸습니다.";
  ctx.send_json({{"ok", false}, {"error", msg}});
}

void _send_login(Ctx& ctx) { ctx.send_page(login_page_html(has_password())); }

void route_login(Ctx& ctx) { _login(ctx, ctx.body); }

void route_access_password(Ctx& ctx) {
  auto it = ctx.body.find("password");
  std::string pw = trim(it != ctx.body.end() && it->is_string() ? it->get<std::string>() : "");
  if (!pw.empty() && utf8_length(pw) < static_cast<size_t>(MIN_PW_LEN)) {
    ctx.send_json({{"ok", false},
                   {"error", fmt_seconds("비밀번호는 %d자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).", MIN_PW_LEN)}});
    return;
  }
  std::string hashed = pw.empty() ? "" : _hash_pw(pw);
  settings_update([&](json& r) {
    r["access_password"] = hashed;
    r["auth_tokens"] = json::array();
  });
  ctx.send_json({{"ok", true}, {"has_password", !pw.empty()}});
}

void set_login_clock(std::function<double()> clock) {
  std::lock_guard lk(g_guard_mu);
  g_clock = std::move(clock);
}

void reset_login_guard() {
  std::lock_guard lk(g_guard_mu);
  _LOGIN_GUARD.clear();
}

}  // namespace quillory
