#pragma once
#include "server/http.h"

namespace quillory {

void route_list_cards(Ctx& ctx);        // GET /api/cards
void route_get_card(Ctx& ctx);          // GET /api/cards/{id}
void route_create_card(Ctx& ctx);       // POST /api/cards
void route_clear_done(Ctx& ctx);        // POST /api/cards/clear-done
void route_card_purge(Ctx& ctx);        // POST /api/cards/{id}/purge
void route_card_remove(Ctx& ctx);       // POST /api/cards/{id}/remove
void route_card_stop(Ctx& ctx);         // POST /api/cards/{id}/stop
void route_card_done(Ctx& ctx);         // POST /api/cards/{id}/done
void route_card_task(Ctx& ctx);         // POST /api/cards/{id}/task
void route_card_depends(Ctx& ctx);      // POST /api/cards/{id}/depends
void route_card_move(Ctx& ctx);         // POST /api/cards/{id}/move

}  // namespace quillory
