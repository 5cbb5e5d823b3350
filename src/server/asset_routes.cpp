#include "server/asset_routes.h"

#include "workspace/assets.h"
#include "workspace/commands.h"

namespace quillory {

void route_assets(Ctx& ctx) { ctx.send_json(list_assets(ctx.query("tier", "global"))); }

void route_asset(Ctx& ctx) {
  auto text = asset_content(ctx.query("path"));
  if (!text) return ctx.send_error(404, "not allowed");
  ctx.send_json({{"content", *text}});
}

void route_commands(Ctx& ctx) { ctx.send_json(list_commands()); }

}  // namespace quillory
