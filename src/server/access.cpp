#include "server/access.h"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/settings.h"
#include "engine/tunnel.h"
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
  int pending = 0;  // attempts whose password is being checked
};

// All keys together: a caller can pick its own key, so one count covers every failure.
struct GlobalGuard {
  std::deque<double> fails;  // times of the failures of the last GLOBAL_WINDOW seconds
  double until = 0;
  int pending = 0;
};

// `_LOGIN_GUARD`: client key -> failures and lock end. The mutex guards the counts only, never
// the password check: an attempt reserves its place under the lock and counts as a failure
// until its check is done, so parallel attempts cannot slip past a lock that the first of
// them would earn.
std::mutex g_guard_mu;
std::map<std::string, GuardRecord> _LOGIN_GUARD;
GlobalGuard g_global;
std::function<double()> g_clock;  // guarded by g_guard_mu
std::function<void()> g_check_hook;  // guarded by g_guard_mu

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

// `scheme` "" accepts http and https.
bool same_origin(const std::string& origin, const std::string& host_header, const std::string& want_scheme) {
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lower(origin.substr(0, sep));
  if (!want_scheme.empty() && scheme != want_scheme) return false;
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

// Whether `name` ("host" or "host:port", from remote_host_name) covers the host of `value`.
bool host_matches(const std::string& name, const std::string& value) {
  auto want = parse_host_port(name);
  auto got = parse_host_port(trim(value));
  if (!want || !got || want->host != got->host) return false;
  return !want->port || want->port == got->port;
}

// The public host a proxy names: the first of X-Forwarded-Host's values, which the proxy
// nearest to the client wrote.
std::string forwarded_host(const httplib::Request& req) {
  return trim(split(req.get_header_value("X-Forwarded-Host"), ',').front());
}

// The scheme a proxied request arrived with, when its proxy says so.
std::string forwarded_scheme(const httplib::Request& req) {
  std::string proto = lower(trim(split(req.get_header_value("X-Forwarded-Proto"), ',').front()));
  return proto == "http" || proto == "https" ? proto : "";
}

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
    bool proxied = has_proxy_headers(req);
    // This server speaks plain HTTP; only a proxy in front of it may speak https.
    std::string scheme = proxied ? forwarded_scheme(req) : "http";
    if (same_origin(origin, req.get_header_value("Host"), scheme)) return false;
    // The tunnel may name the public host in X-Forwarded-Host; a page of another site cannot
    // set that header without a preflight, which this server never grants.
    std::string fwd = forwarded_host(req);
    if (!fwd.empty() && proxied && same_origin(origin, fwd, scheme)) return false;
    return true;
  }
  return lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site";
}

std::optional<std::string> remote_host_name(const std::string& text) {
  std::string s = lower(trim(text));
  for (const char* scheme : {"https://", "http://"})
    if (starts_with(s, scheme)) s = s.substr(std::string(scheme).size());
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() > 260) return std::nullopt;
  auto hp = parse_host_port(s);
  if (!hp) return std::nullopt;
  bool v6 = hp->host[0] == '[';
  for (char c : v6 ? hp->host.substr(1, hp->host.size() - 2) : hp->host) {
    bool ok = (c >= '0' && c <= '9') || (v6 ? ((c >= 'a' && c <= 'f') || c == ':' || c == '.')
                                             : ((c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_'));
    if (!ok) return std::nullopt;
  }
  return hp->port ? hp->host + ":" + std::to_string(*hp->port) : hp->host;
}

std::vector<std::string> stored_remote_hosts(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& h : list)
      if (h.is_string())
        if (auto n = remote_host_name(h.get<std::string>())) out.push_back(*n);
  return out;
}

std::vector<std::string> remote_host_names() {
  std::vector<std::string> out;
  std::string tunnel = tunnel_host();
  if (auto t = remote_host_name(tunnel)) out.push_back(*t);
  for (auto& n : stored_remote_hosts(setting("remote_hosts"))) out.push_back(std::move(n));
  return out;
}

bool served_remotely(const httplib::Request& req) {
  if (req.get_header_value_count("Host") != 1) return false;
  auto names = remote_host_names();
  auto listed = [&](const std::string& value) {
    for (const auto& n : names)
      if (host_matches(n, value)) return true;
    return false;
  };
  if (listed(req.get_header_value("Host"))) return true;
  // A proxy that rewrites Host to our own address names the public host in X-Forwarded-Host.
  // A page that reached us through a rebound name cannot make Host our own address, so it
  // cannot pass with a forwarded name it sets itself.
  return host_names_this_server(req) && req.get_header_value_count("X-Forwarded-Host") == 1 &&
         listed(forwarded_host(req));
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
  bool direct = loopback_peer(ctx.req) && !has_proxy_headers(ctx.req);
  if (direct ? !host_names_this_server(ctx.req) : !served_remotely(ctx.req)) {
    ctx.send_error(403, "bad host");
    return false;
  }
  // A custom feature's server part may act on a GET as well: those are screened like POSTs.
  if ((is_post || starts_with(ctx.path, "/api/x/")) && cross_site_post(ctx.req)) {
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

namespace {

inline constexpr double GLOBAL_WINDOW = 600;  // seconds
inline constexpr int GLOBAL_FAILS = 20;

void prune_global(double now) {
  while (!g_global.fails.empty() && g_global.fails.front() <= now - GLOBAL_WINDOW) g_global.fails.pop_front();
}

// Seconds this attempt has to wait, under g_guard_mu: a lock that runs, or the lock that the
// attempts still being checked would earn if they all failed. 0 admits it.
double wait_before_attempt(const GuardRecord& rec, double now) {
  double wait = std::max(rec.until, g_global.until) - now;
  if (wait > 0) return wait;
  if (rec.pending > 0) wait = std::max(wait, double(login_lock_seconds(rec.fails + rec.pending)));
  int global = static_cast<int>(g_global.fails.size()) + g_global.pending;
  if (g_global.pending > 0 && global >= GLOBAL_FAILS) wait = std::max(wait, double(login_lock_seconds(global)));
  return wait;
}

// Counts a failed attempt, under g_guard_mu; the lock length it sets (0 for none).
int count_failure(GuardRecord& rec, double now) {
  rec.fails += 1;
  int lock = login_lock_seconds(rec.fails);
  if (lock > 0) rec.until = now + lock;
  g_global.fails.push_back(now);
  int global = static_cast<int>(g_global.fails.size());
  if (global >= GLOBAL_FAILS) {
    int glock = login_lock_seconds(global);
    g_global.until = std::max(g_global.until, now + glock);
    lock = std::max(lock, glock);
  }
  return lock;
}

void make_login_token(Ctx& ctx) {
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
  if (forwarded_scheme(ctx.req) == "https") cookie += "; Secure";
  ctx.res.set_header("Set-Cookie", cookie);
}

}  // namespace

void _login(Ctx& ctx, const json& payload) {
  std::string key = client_key(ctx);
  auto it_pw = payload.find("password");
  std::string password = it_pw != payload.end() && it_pw->is_string() ? it_pw->get<std::string>() : "";
  std::string stored = json_str(settings_snapshot(), "access_password");

  std::function<void()> hook;
  {
    std::lock_guard lk(g_guard_mu);
    double now = guard_now();
    prune_global(now);
    GuardRecord& rec = _LOGIN_GUARD[key];
    double wait = wait_before_attempt(rec, now);
    if (wait > 0) {
      if (rec.fails == 0 && rec.pending == 0) _LOGIN_GUARD.erase(key);
      ctx.send_json({{"ok", false},
                     {"error", fmt_seconds("시도가 너무 많습니다. %d초 후 다시 시도하세요.", static_cast<long long>(wait))}});
      return;
    }
    rec.pending += 1;
    g_global.pending += 1;
    hook = g_check_hook;
  }
  // The slow part, outside the lock: other callers are served meanwhile.
  if (hook) hook();
  bool ok = !stored.empty() && _verify_pw(password, stored);

  int lock = 0;
  {
    std::lock_guard lk(g_guard_mu);
    double now = guard_now();
    prune_global(now);
    GuardRecord& rec = _LOGIN_GUARD[key];
    rec.pending -= 1;
    g_global.pending -= 1;
    if (ok) {
      rec.fails = 0;
      rec.until = 0;
      if (rec.pending == 0) _LOGIN_GUARD.erase(key);
    } else {
      lock = count_failure(rec, now);
    }
  }
  if (ok) {
    make_login_token(ctx);
    ctx.send_json({{"ok", true}});
    return;
  }
  std::string msg;
  if (stored.empty())
    msg = "이 Mac에서 먼저 비밀번호를 설정해야 합니다.";
  else if (lock > 0)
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
  g_global = GlobalGuard();
}

void set_login_check_hook(std::function<void()> hook) {
  std::lock_guard lk(g_guard_mu);
  g_check_hook = std::move(hook);
}

bool login_guard_free() {
  std::unique_lock lk(g_guard_mu, std::try_to_lock);
  return lk.owns_lock();
}

}  // namespace quillory
