#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/http.h"

namespace quillory {

// The nine headers a proxy (the tunnel) adds; any of them with a value makes a request remote.
extern const char* const PROXY_HEADERS[9];
inline constexpr const char* AUTH_COOKIE = "zem_auth";
inline constexpr size_t MAX_AUTH_TOKENS = 30;

bool loopback_peer(const httplib::Request& req);
bool has_proxy_headers(const httplib::Request& req);
// The Host header names this server: 127.0.0.1, localhost or [::1] with the port the
// request arrived on. Anything else from a local browser is a page of another site that
// reached us through a rebound name.
bool host_names_this_server(const httplib::Request& req);
// A host name as the setting `remote_hosts` keeps it: lower case, "host" or "host:port",
// without scheme or path; nullopt when it is not a host name.
std::optional<std::string> remote_host_name(const std::string& text);
// The valid names of a `remote_hosts` value as stored, in their order.
std::vector<std::string> stored_remote_hosts(const json& list);
// The names served to remote callers: the running tunnel's and those of `remote_hosts`.
std::vector<std::string> remote_host_names();
// A proxied request names a host served remotely: its Host, or, when Host is this server's
// own address (a proxy that rewrites it), its X-Forwarded-Host.
bool served_remotely(const httplib::Request& req);
// A POST that a page of another site made: Origin "null" or of another host and port,
// or, without Origin, Sec-Fetch-Site "cross-site". The scheme counts too: http for a direct
// request, the one X-Forwarded-Proto names for a proxied one.
bool cross_site_post(const httplib::Request& req);

// True when the request comes from the local user.
bool _is_local(const Ctx& ctx);
// True when the request may use the program.
bool _authed(const Ctx& ctx);

// Refuses requests with a foreign Host or Origin (403) and fills ctx.local and ctx.authed.
// False when it has answered.
bool screen_request(Ctx& ctx, bool is_post);
// The answer to a caller that is not admitted: the login page for a GET, 401 for a POST.
void refuse_unauthed(Ctx& ctx, bool is_post);

// `_login(payload)`: the password login with its guard; writes the answer.
void _login(Ctx& ctx, const json& payload);
// `_send_login()`: the login page.
void _send_login(Ctx& ctx);
std::string login_page_html(bool has_password);
// Seconds of lock after `fails` failed logins (0 below five).
int login_lock_seconds(int fails);

// POST /api/login and POST /api/access-password.
void route_login(Ctx& ctx);
void route_access_password(Ctx& ctx);

// The guard's clock, seconds since the epoch (tests move it by hand); nullptr restores it.
void set_login_clock(std::function<double()> clock);
// Forgets every guard record, as a restart does.
void reset_login_guard();
// Called while a login's password is being checked (tests look at the guard meanwhile).
void set_login_check_hook(std::function<void()> hook);
// True when nobody holds the guard's lock at this moment.
bool login_guard_free();

}  // namespace quillory
