/*
 * Answers the usage, heatmap, office level and agent statistics requests with the workspace
 * functions' results as JSON; only the usage report takes query values.
 */
#include "server/usage_routes.h"

#include "workspace/agent_stats.h"
#include "workspace/usage.h"

namespace quillory {

void route_usage(Ctx& ctx) {
  ctx.send_json(usage_report(ctx.query("from"), ctx.query("to")));
}

void route_usage_heatmap(Ctx& ctx) { ctx.send_json(usage_heatmap()); }
void route_office_level(Ctx& ctx) { ctx.send_json(office_level()); }
void route_agent_stats(Ctx& ctx) { ctx.send_json(agent_stats()); }

}  // namespace quillory
