#include "server/card_routes.h"

#include "engine/board.h"
#include "server/compress.h"

namespace quillory {
namespace {
json field(const Ctx& ctx, const char* key) {
  auto it = ctx.body.find(key);
  return it == ctx.body.end() ? json() : *it;
}
}  // namespace

void route_list_cards(Ctx& ctx) {
  static AnswerSlot slot("c", 1);
  CardListText list = list_cards_cached();
  ctx.send_shared(*slot.get(std::move(list.text), list.gen));
}

void route_get_card(Ctx& ctx) { ctx.send_json(get_card(ctx.path_id())); }

void route_create_card(Ctx& ctx) {
  json r = create_card(ctx.body);
  ctx.send_json(r, r.contains("error") ? 400 : 200);
}

void route_clear_done(Ctx& ctx) { ctx.send_json(clear_done()); }

void route_card_purge(Ctx& ctx) { ctx.send_json(purge_card(ctx.path_id())); }

void route_card_remove(Ctx& ctx) { ctx.send_json(remove_card(ctx.path_id())); }

void route_card_stop(Ctx& ctx) {
  json r = stop_card(ctx.path_id());
  ctx.send_json(r, json_truthy(r.value("ok", json(false))) ? 200 : 400);
}

void route_card_done(Ctx& ctx) {
  bool ok = force_done(ctx.path_id());
  ctx.send_json({{"ok", ok}}, ok ? 200 : 400);
}

void route_card_task(Ctx& ctx) { ctx.send_json(attach_task(ctx.path_id(), field(ctx, "task_id"))); }

void route_card_depends(Ctx& ctx) { ctx.send_json(set_depends(ctx.path_id(), field(ctx, "depends_on"))); }

void route_card_move(Ctx& ctx) {
  bool ok = move_card(ctx.path_id(), json_str(ctx.body, "status"));
  ctx.send_json({{"ok", ok}}, ok ? 200 : 400);
}

}  // namespace quillory
