#pragma once
#include "server/http.h"

namespace quillory {

// GET /api/tunnel: the tunnel's status.
void route_get_tunnel(Ctx& ctx);
// GET /api/tunnel/qr: the public address as a QR code (SVG); 404 while there is none.
void route_tunnel_qr(Ctx& ctx);
// POST /api/tunnel (local only): `on` stored as `tunnel_on`, then the tunnel started or stopped.
void route_set_tunnel(Ctx& ctx);
// POST /api/cloudflared-install (local only): the installer stream.
void route_cloudflared_install(Ctx& ctx);

}  // namespace quillory
