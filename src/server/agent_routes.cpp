#include "server/agent_routes.h"

#include "core/settings.h"
#include "workspace/agent_authoring.h"
#include "workspace/agents.h"

namespace quillory {

namespace {

const std::string AGENTS_PREFIX = "/api/agents/";

// The `{slug}` segment: what lies between /api/agents/ and `suffix`, URL-decoded.
std::string path_slug(const Ctx& ctx, const std::string& suffix = "") { return ctx.path_piece(AGENTS_PREFIX, suffix); }

bool on_flag(const Ctx& ctx) {
  auto it = ctx.body.find("on");
  return it != ctx.body.end() && json_truthy(*it);
}

std::string model_or_default(const Ctx& ctx) { return json_str(ctx.body, "model", run_settings().DEFAULT_MODEL); }

void send_bool(Ctx& ctx, bool ok) { ctx.send_json({{"ok", ok}}, ok ? 200 : 400); }

}  // namespace

void route_list_agents(Ctx& ctx) { ctx.send_json(list_agents()); }
void route_list_global_agents(Ctx& ctx) { ctx.send_json(list_global_agents()); }
void route_list_hidden_agents(Ctx& ctx) { ctx.send_json(list_hidden_agents()); }

void route_share_agent(Ctx& ctx) { ctx.send_json(share_agent(json_str(ctx.body, "slug"), on_flag(ctx))); }
void route_hide_agent(Ctx& ctx) { ctx.send_json(hide_agent(json_str(ctx.body, "slug"), on_flag(ctx))); }
void route_main_agent(Ctx& ctx) { ctx.send_json(save_main_agent(ctx.body)); }

void route_delete_agent(Ctx& ctx) { send_bool(ctx, delete_agent(path_slug(ctx, "/delete"))); }

void route_save_agent(Ctx& ctx) {
  const json& b = ctx.body;
  send_bool(ctx, save_agent(path_slug(ctx), json_str(b, "raw"), json_str(b, "label"), json_str(b, "color"),
                            json_str(b, "shape")));
}

void route_create_agent(Ctx& ctx) {
  json fields = ctx.body;
  ctx.send_streamed_json([fields] { return create_agent(fields); });
}

void route_refine_agent(Ctx& ctx) {
  std::string slug = path_slug(ctx, "/refine");
  std::string instruction = json_str(ctx.body, "instruction");
  std::string model = model_or_default(ctx);
  ctx.send_streamed_json([slug, instruction, model] { return refine_agent(slug, instruction, model); });
}

void route_agent_create_card(Ctx& ctx) { ctx.send_json(create_agent_card(ctx.body)); }

void route_agent_refine_card(Ctx& ctx) {
  ctx.send_json(refine_agent_card(json_str(ctx.body, "file"), json_str(ctx.body, "instruction"), model_or_default(ctx)));
}

void route_agent_apply(Ctx& ctx) {
  auto it = ctx.body.find("card_id");
  // Numbers only: a text that looks like one still counts as 0.
  long long id = it != ctx.body.end() && it->is_number() ? json_int(*it).value_or(0) : 0;
  ctx.send_json(apply_agent_refine(id));
}

void route_learn(Ctx& ctx) {
  start_learn(json_str(ctx.body, "prompt"), model_or_default(ctx));
  ctx.send_json({{"ok", true}});
}

}  // namespace quillory
