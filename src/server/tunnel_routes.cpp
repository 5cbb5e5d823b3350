#include "server/tunnel_routes.h"

#include "core/settings.h"
#include "engine/tunnel.h"
#include "server/stream.h"
#include "util/qr.h"

namespace quillory {

void route_get_tunnel(Ctx& ctx) { ctx.send_json(tunnel_status()); }

void route_tunnel_qr(Ctx& ctx) {
  std::string url = tunnel_status().value("url", "");
  auto svg = url.empty() ? std::nullopt : qr_svg(url);
  if (!svg) {
    ctx.send_error(404, "not found");
    return;
  }
  ctx.send(200, *svg, "image/svg+xml");
}

void route_set_tunnel(Ctx& ctx) {
  auto it = ctx.body.find("on");
  bool on = it != ctx.body.end() && json_truthy(*it);
  // Stored first, so a start that fails (no program yet) is tried again at the next start-up.
  settings_update([&](json& r) { r["tunnel_on"] = on; });
  ctx.send_json(on ? tunnel_start() : tunnel_stop());
}

void route_cloudflared_install(Ctx& ctx) {
  start_stream(ctx, [](StreamSink& out) { cloudflared_install([&out](const json& e) { return out.write(e); }); });
}

}  // namespace quillory
