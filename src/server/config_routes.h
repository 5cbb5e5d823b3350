#pragma once
#include <string>
#include <vector>

#include "server/http.h"

namespace quillory {

// Page languages the settings accept.
extern const std::vector<std::string> LANGUAGES;
// The public IPv4 address the local-address probe aims its datagram socket at, unless the
// settings key `lan_probe_ip` names another; nothing is sent, the connect only picks the
// interface that routes to the internet.
inline constexpr const char* LAN_PROBE_IP = "8.8.8.8";

// `_lan_ip`: the IPv4 address of the interface that routes to the internet; "" on failure.
std::string _lan_ip();

// GET /api/config: the whole state the page needs.
json config_object(const Ctx& ctx);
void route_get_config(Ctx& ctx);
void route_set_model(Ctx& ctx);
void route_set_effort(Ctx& ctx);
void route_set_timeout(Ctx& ctx);
void route_set_concurrency(Ctx& ctx);
void route_set_permmode(Ctx& ctx);
void route_set_selfdev(Ctx& ctx);
void route_set_language(Ctx& ctx);
// POST /api/remote-hosts (local only): `hosts`, the host names a user's own reverse proxy or
// tunnel serves this program under; proxied requests for any other name are refused.
inline constexpr size_t MAX_REMOTE_HOSTS = 32;
void route_set_remote_hosts(Ctx& ctx);

}  // namespace quillory
