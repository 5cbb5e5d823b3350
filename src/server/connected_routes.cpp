#include "server/connected_routes.h"

#include "accounts/mcp.h"
#include "accounts/vault.h"
#include "server/access.h"

namespace quillory {

void route_connected(Ctx& ctx) { ctx.send_json(list_connected(_is_local(ctx))); }

void route_connected_scan(Ctx& ctx) { ctx.send_json(preview_import()); }

void route_connected_key(Ctx& ctx) {
  const json& b = ctx.body;
  ctx.send_json(_vault_add(json_str(b, "name"), json_str(b, "provider"), json_str(b, "value"), "key", "manual"));
}

void route_connected_import(Ctx& ctx) { ctx.send_json(import_secrets()); }

void route_connected_key_delete(Ctx& ctx) {
  ctx.send_json(_vault_delete(ctx.path_piece("/api/connected/key/", "/delete")));
}

void route_connected_mcp_delete(Ctx& ctx) {
  ctx.send_json(remove_mcp(ctx.path_piece("/api/connected/mcp/", "/delete"), json_str(ctx.body, "scope")));
}

void route_connected_mcp_auth(Ctx& ctx) {
  const json& b = ctx.body;
  ctx.send_json(auth_mcp(json_str(b, "name"), json_str(b, "scope"), json_str(b, "token")));
}

}  // namespace quillory
