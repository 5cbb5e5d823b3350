#include "server/update_routes.h"

#include "extensions/app_update.h"
#include "extensions/feedback.h"

namespace quillory {

namespace {
// A start refused for want of a newer version is a 400; every other answer a 200.
void send_start(Ctx& ctx, const json& r) { ctx.send_json(r, r.contains("error") ? 400 : 200); }
}  // namespace

void route_app_update_status(Ctx& ctx) {
  bool failed = !ctx.query("force").empty() && !_check_app_update();
  json s = app_update_status();
  if (failed) s["check_failed"] = true;  // the page says so instead of "up to date"
  ctx.send_json(s);
}

void route_app_update_progress(Ctx& ctx) { ctx.send_json(app_download_state()); }
void route_release_notes(Ctx& ctx) { ctx.send_json(release_notes_payload()); }
void route_app_update_install(Ctx& ctx) { send_start(ctx, start_app_update_install()); }
void route_app_update_download(Ctx& ctx) { send_start(ctx, start_app_update_download()); }
void route_feedback(Ctx& ctx) { ctx.send_json(submit_feedback(ctx.body)); }

void route_i18n_missing(Ctx& ctx) {
  json strings = ctx.body.contains("strings") ? ctx.body["strings"] : json::array();
  ctx.send_json(add_i18n_missing(strings));
}

}  // namespace quillory
