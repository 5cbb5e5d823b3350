#pragma once
#include "server/http.h"

namespace quillory {

// GET /api/usage?from=&to=: the usage report with today's pace; GET /api/usage/heatmap.
void route_usage(Ctx& ctx);
void route_usage_heatmap(Ctx& ctx);
// GET /api/office/level and /api/agent/stats.
void route_office_level(Ctx& ctx);
void route_agent_stats(Ctx& ctx);

}  // namespace quillory
