#pragma once
#include "server/http.h"

namespace quillory {

// Several CLI accounts: the list, aliases, the active account, logins, limits and each
// account's MCP servers (under /api/ma/, answered only while the mode is on).
void route_ma_accounts(Ctx& ctx);
void route_ma_limits(Ctx& ctx);
void route_ma_mcp_login_status(Ctx& ctx);
void route_ma_mcp_list(Ctx& ctx);
void route_ma_add(Ctx& ctx);
void route_ma_active(Ctx& ctx);
void route_ma_alias(Ctx& ctx);
void route_ma_remove(Ctx& ctx);
void route_ma_login(Ctx& ctx);
void route_ma_mcp_login_input(Ctx& ctx);
void route_ma_mcp_add(Ctx& ctx);
void route_ma_mcp_login(Ctx& ctx);
void route_ma_mcp_remove(Ctx& ctx);

}  // namespace quillory
