#include "server/account_routes.h"

#include "accounts/multi.h"
#include "accounts/multi_mcp.h"
#include "util/strings.h"

namespace quillory {

namespace {

std::string body_id(const Ctx& ctx) { return trim(json_text(ctx.body, "id")); }
std::string mcp_account(const Ctx& ctx, const char* suffix) { return ctx.path_piece("/api/ma/mcp/", suffix); }

}  // namespace

void route_ma_accounts(Ctx& ctx) { ctx.send_json(ma_list()); }
void route_ma_limits(Ctx& ctx) { ctx.send_json(ma_limits(ctx.path_piece("/api/ma/limits/"))); }
void route_ma_mcp_login_status(Ctx& ctx) { ctx.send_json(ma_mcp_login_status()); }
void route_ma_mcp_list(Ctx& ctx) { ctx.send_json(ma_mcp_list(mcp_account(ctx, ""))); }
void route_ma_add(Ctx& ctx) { ctx.send_json(ma_add(json_text(ctx.body, "alias"))); }
void route_ma_active(Ctx& ctx) { ctx.send_json(ma_set_active(body_id(ctx))); }
void route_ma_alias(Ctx& ctx) { ctx.send_json(ma_alias(body_id(ctx), json_text(ctx.body, "alias"))); }
void route_ma_remove(Ctx& ctx) { ctx.send_json(ma_remove(ctx.path_piece("/api/ma/accounts/", "/remove"))); }
void route_ma_login(Ctx& ctx) { ctx.send_json(ma_login(body_id(ctx))); }
void route_ma_mcp_login_input(Ctx& ctx) { ctx.send_json(ma_mcp_login_input(json_text(ctx.body, "text"))); }

void route_ma_mcp_add(Ctx& ctx) {
  ctx.send_json(ma_mcp_add(mcp_account(ctx, "/add"), json_text(ctx.body, "name"), json_text(ctx.body, "url")));
}

void route_ma_mcp_login(Ctx& ctx) {
  ctx.send_json(ma_mcp_login(mcp_account(ctx, "/login"), json_text(ctx.body, "name")));
}

void route_ma_mcp_remove(Ctx& ctx) {
  ctx.send_json(ma_mcp_remove(mcp_account(ctx, "/remove"), json_text(ctx.body, "name")));
}

}  // namespace quillory
