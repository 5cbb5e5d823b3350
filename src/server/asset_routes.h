#pragma once
#include "server/http.h"

namespace quillory {

void route_assets(Ctx& ctx);    // GET /api/assets
void route_asset(Ctx& ctx);     // GET /api/asset
void route_commands(Ctx& ctx);  // GET /api/commands

}  // namespace quillory
