#pragma once
#include "server/http.h"

namespace quillory {

void route_connected(Ctx& ctx);             // GET /api/connected (values for a local caller only)
void route_connected_scan(Ctx& ctx);        // GET /api/connected/scan (what an import would find)
void route_connected_key(Ctx& ctx);         // POST /api/connected/key (local only)
void route_connected_import(Ctx& ctx);      // POST /api/connected/import
void route_connected_key_delete(Ctx& ctx);  // POST /api/connected/key/{id}/delete
void route_connected_mcp_delete(Ctx& ctx);  // POST /api/connected/mcp/{name}/delete
void route_connected_mcp_auth(Ctx& ctx);    // POST /api/connected/mcp/auth

}  // namespace quillory
