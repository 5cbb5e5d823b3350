#include "core/pet.h"

#include <atomic>

#include "core/settings.h"

namespace quillory {
namespace {

// Plain flags written by request threads and read by the pet tick.
std::atomic<bool> g_dismissed{false};
std::atomic<bool> g_focus_req{false};

}  // namespace

json set_pet(const json& on) {
  bool b = json_truthy(on);
  set_pet_enabled(b);
  if (b) g_dismissed = false;
  return {{"ok", true}, {"pet", b}};
}

bool pet_wanted() { return run_settings().PET_ENABLED && !g_dismissed; }
void pet_dismiss() { g_dismissed = true; }
void clear_pet_dismiss() { g_dismissed = false; }
void pet_request_focus() { g_focus_req = true; }
bool take_pet_focus_request() { return g_focus_req.exchange(false); }

}  // namespace quillory
