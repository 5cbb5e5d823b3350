#include "server/desktop_routes.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "core/pet.h"
#include "engine/card_notices.h"
#include "platform/platform.h"

namespace quillory {
namespace {

std::string text_field(const Ctx& ctx, const char* key) {
  auto it = ctx.body.find(key);
  if (it == ctx.body.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

void route_set_pet(Ctx& ctx) { ctx.send_json(set_pet(ctx.body.value("on", json(false)))); }

void route_pet_focus(Ctx& ctx) {
  pet_request_focus();
  ctx.send_json({{"ok", true}});
}

void route_pet_dismiss(Ctx& ctx) {
  pet_dismiss();
  ctx.send_json({{"ok", true}});
}

void route_notify(Ctx& ctx) {
  std::string error;
  if (post_notification(text_field(ctx, "title"), text_field(ctx, "body"), &error))
    ctx.send_json({{"ok", true}});
  else
    ctx.send_json({{"ok", false}, {"error", error}});
}

void route_set_notify_cards(Ctx& ctx) { ctx.send_json(set_notify_cards(ctx.body.value("on", json(false)))); }

void route_restart(Ctx& ctx) {
  ctx.send_json({{"ok", true}});
  // The answer reaches the page first; the exec closes the listening socket with every other
  // descriptor, and the new run binds the same port.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    exec_self();
    std::cerr << "restart: the program could not be started again" << std::endl;
  }).detach();
}

}  // namespace quillory
