#include "server/review_routes.h"

#include "engine/live.h"
#include "engine/review.h"
#include "server/compress.h"

namespace quillory {

namespace {
void send_ok_or_400(Ctx& ctx, const json& r) {
  bool ok = r.is_object() && json_truthy(r.value("ok", json(false)));
  ctx.send_json(r, ok ? 200 : 400);
}
}  // namespace

void route_card_answer(Ctx& ctx) {
  const json& b = ctx.body;
  bool ok = answer_card(ctx.path_id(), json_str(b, "text"), json_str(b, "model"), json_str(b, "perm"),
                        json_str(b, "effort"), json_str(b, "account"));
  send_ok_or_400(ctx, {{"ok", ok}});
}

void route_card_chat(Ctx& ctx) {
  const json& b = ctx.body;
  bool cancel = b.is_object() && json_truthy(b.value("cancel", json(false)));
  send_ok_or_400(ctx, chat_card(ctx.path_id(), json_str(b, "text"), cancel));
}

void route_card_compact(Ctx& ctx) { send_ok_or_400(ctx, compact_card(ctx.path_id())); }

void route_get_events(Ctx& ctx) {
  // Idle seconds change the answer every second while a card runs: the cheaper coding.
  static AnswerSlot slot("e", 0);
  EventsText events = events_cached();
  ctx.send_shared(*slot.get(std::move(events.text), events.gen));
}

}  // namespace quillory
