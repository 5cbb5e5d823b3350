#include "server/usage_routes.h"

#include "workspace/agent_stats.h"
#include "workspace/usage.h"

namespace quillory {

void route_usage(Ctx& ctx) {
  json report = aggregate_usage(ctx.query("from"), ctx.query("to"));
  report["pace"] = usage_pace();
  ctx.send_json(report);
}

void route_usage_heatmap(Ctx& ctx) { ctx.send_json(usage_heatmap()); }
void route_office_level(Ctx& ctx) { ctx.send_json(office_level()); }
void route_agent_stats(Ctx& ctx) { ctx.send_json(agent_stats()); }

}  // namespace quillory
