#pragma once
#include "server/http.h"

namespace quillory {

void route_list_schedules(Ctx& ctx);      // GET /api/schedules
void route_schedule_calendar(Ctx& ctx);   // GET /api/schedules/calendar
void route_add_schedule(Ctx& ctx);        // POST /api/schedules
void route_schedule_action(Ctx& ctx);     // POST /api/schedules/{id}/{edit|toggle|delete|run|resetup}

}  // namespace quillory
