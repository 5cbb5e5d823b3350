#pragma once
#include "server/http.h"

namespace quillory {

// The claude tool: preflight, installation, login and logout, the first account check.
void route_preflight(Ctx& ctx);
void route_login_url(Ctx& ctx);
void route_claude_login_code(Ctx& ctx);
void route_claude_install(Ctx& ctx);
void route_claude_login(Ctx& ctx);
void route_claude_logout(Ctx& ctx);
void route_account_confirm(Ctx& ctx);
// Plan limits, model families and the CLI's version.
void route_limits(Ctx& ctx);
void route_update_check(Ctx& ctx);
void route_models_refresh(Ctx& ctx);
void route_update_cli(Ctx& ctx);

}  // namespace quillory
