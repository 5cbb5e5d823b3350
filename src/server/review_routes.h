#pragma once
#include "server/http.h"

namespace quillory {

// POST /api/cards/{id}/answer, /chat, /compact: 200 when ok, else 400.
void route_card_answer(Ctx& ctx);
void route_card_chat(Ctx& ctx);
void route_card_compact(Ctx& ctx);
// GET /api/events: the live activity snapshot.
void route_get_events(Ctx& ctx);

}  // namespace quillory
