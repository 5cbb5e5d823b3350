#pragma once
// The pet flags the routes change and the desktop shells poll: the switch itself
// (`PET_ENABLED`, a setting), the dismissal until the user comes back to the main window, and
// a request to bring the main window forward.
#include "util/json.h"

namespace quillory {

// `set_pet`: the switch stored in the settings; switching on also clears a dismissal.
json set_pet(const json& on);
// Whether the pet should be on screen: switched on and not dismissed.
bool pet_wanted();
// POST /api/pet/dismiss.
void pet_dismiss();
// The user is back at the main window (tray "열기", a second start).
void clear_pet_dismiss();
// POST /api/pet/focus.
void pet_request_focus();
// True once per request: the tick that acts on it clears it.
bool take_pet_focus_request();

}  // namespace quillory
