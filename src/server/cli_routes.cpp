#include "server/cli_routes.h"

#include "accounts/cli_setup.h"
#include "accounts/limits.h"
#include "accounts/models.h"
#include "server/stream.h"

namespace quillory {

void route_preflight(Ctx& ctx) { ctx.send_json(preflight()); }
void route_login_url(Ctx& ctx) { ctx.send_json(login_state()); }

void route_claude_login_code(Ctx& ctx) {
  ctx.send_json(claude_login_code(json_text(ctx.body, "code")));
}

void route_claude_install(Ctx& ctx) {
  start_stream(ctx, [](StreamSink& sink) {
    claude_install_stream([&](const json& line) { return sink.write(line); });
  });
}

void route_claude_login(Ctx& ctx) { ctx.send_json(claude_login()); }
void route_claude_logout(Ctx& ctx) { ctx.send_json(claude_logout()); }
void route_account_confirm(Ctx& ctx) { ctx.send_json(set_account_confirmed()); }
void route_limits(Ctx& ctx) { ctx.send_json(fetch_limits()); }
void route_update_check(Ctx& ctx) { ctx.send_json(update_check()); }
void route_models_refresh(Ctx& ctx) { ctx.send_json(refresh_models()); }

void route_update_cli(Ctx& ctx) {
  json r = update_cli();
  ctx.send_json(r, json_truthy(r.value("ok", json(false))) ? 200 : 400);
}

}  // namespace quillory
