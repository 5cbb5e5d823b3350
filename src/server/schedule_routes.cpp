#include "server/schedule_routes.h"

#include "engine/scheduler.h"

namespace quillory {

void route_list_schedules(Ctx& ctx) { ctx.send_json(list_schedules()); }

void route_schedule_calendar(Ctx& ctx) {
  ojson cal = schedule_calendar(ctx.query("from"), ctx.query("to"));
  ctx.send(200, cal.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

// Answered with 200 also for {"error": "prompt required"}.
void route_add_schedule(Ctx& ctx) { ctx.send_json(add_schedule(ctx.body)); }

void route_schedule_action(Ctx& ctx) {
  static const std::string prefix = "/api/schedules/";
  std::string rest = ctx.path.substr(prefix.size());
  auto slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  bool ok = action == "edit" ? schedule_update(id, ctx.body) : schedule_action(id, action);
  ctx.send_json({{"ok", ok}}, ok ? 200 : 400);
}

}  // namespace quillory
