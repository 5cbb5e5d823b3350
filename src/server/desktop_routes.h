#pragma once
#include "server/http.h"

namespace quillory {

// POST /api/pet: `on` (absent: false) through set_pet.
void route_set_pet(Ctx& ctx);
// POST /api/pet/focus: the desktop shell brings the main window forward at its next tick.
void route_pet_focus(Ctx& ctx);
// POST /api/pet/dismiss: the pet hides until the user is back at the main window.
void route_pet_dismiss(Ctx& ctx);
// POST /api/notify: `title`, `body` as a desktop notification.
void route_notify(Ctx& ctx);
// POST /api/notify-cards: `on` stored as `notify_cards`.
void route_set_notify_cards(Ctx& ctx);
// POST /api/restart: {"ok": true}, then the program runs again from the start in this process.
void route_restart(Ctx& ctx);

}  // namespace quillory
