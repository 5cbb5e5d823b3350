#include "server/approval_routes.h"

#include "engine/approvals.h"
#include "engine/hooks.h"

namespace quillory {

void route_card_apply_fs(Ctx& ctx) { ctx.send_json(apply_card_fs(ctx.path_id())); }

void route_card_apply_vault(Ctx& ctx) { ctx.send_json(apply_card_vault(ctx.path_id())); }

void route_set_filelock(Ctx& ctx) {
  auto it = ctx.body.find("on");
  ctx.send_json(set_filelock(it != ctx.body.end() && json_truthy(*it)));
}

}  // namespace quillory
