#include "server/task_routes.h"

#include "engine/tasks.h"
#include "util/clock.h"

namespace quillory {
namespace {

// `{id}`: the text between the route's prefix and its last segment.
std::string task_route_id(const Ctx& ctx, const std::string& prefix) {
  std::string rest = ctx.path.substr(prefix.size());
  auto slash = rest.rfind('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

const std::string CATS_PREFIX = "/api/categories/";
const std::string TASKS_PREFIX = "/api/tasks/";

}  // namespace

void route_list_categories(Ctx& ctx) { ctx.send_json(_cat_list()); }

void route_create_category(Ctx& ctx) {
  ctx.send_json(_cat_create(json_str(ctx.body, "name"), json_str(ctx.body, "color")));
}

void route_edit_category(Ctx& ctx) { ctx.send_json(_cat_edit(task_route_id(ctx, CATS_PREFIX), ctx.body)); }

void route_delete_category(Ctx& ctx) { ctx.send_json(_cat_delete(task_route_id(ctx, CATS_PREFIX))); }

void route_list_tasks(Ctx& ctx) { ctx.send_json(_task_list(ctx.query("all") == "1")); }

void route_create_task(Ctx& ctx) { ctx.send_json(_task_create(ctx.body)); }

void route_edit_task(Ctx& ctx) { ctx.send_json(_task_edit(task_route_id(ctx, TASKS_PREFIX), ctx.body)); }

void route_complete_task(Ctx& ctx) { ctx.send_json(_task_set_status(task_route_id(ctx, TASKS_PREFIX), "archived")); }

void route_reopen_task(Ctx& ctx) { ctx.send_json(_task_set_status(task_route_id(ctx, TASKS_PREFIX), "active")); }

void route_delete_task(Ctx& ctx) { ctx.send_json(_task_delete(task_route_id(ctx, TASKS_PREFIX))); }

void route_timeline(Ctx& ctx) { ctx.send_json(_timeline(ctx.query("days", "7"), now_seconds())); }

}  // namespace quillory
