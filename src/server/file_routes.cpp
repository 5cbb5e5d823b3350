#include "server/file_routes.h"

#include "workspace/files.h"

namespace quillory {

void route_upload(Ctx& ctx) {
  auto r = save_upload(json_str(ctx.body, "data"), json_str(ctx.body, "name"));
  if (!r) return ctx.send_error(400, "bad file");
  ctx.send_json(*r, r->contains("path") ? 200 : 400);
}

void route_clipboard_image(Ctx& ctx) { ctx.send_json(clipboard_image()); }
void route_files(Ctx& ctx) { ctx.send_json(list_files(ctx.query("q"), 40)); }
void route_card_search(Ctx& ctx) { ctx.send_json(card_search(ctx.query("q"), 20)); }
void route_reveal(Ctx& ctx) { ctx.send_json(reveal_in_finder(json_str(ctx.body, "path"))); }
void route_openfile(Ctx& ctx) { ctx.send_json(open_file_external(json_str(ctx.body, "path"))); }
void route_copy(Ctx& ctx) { ctx.send_json(copy_file_clipboard(json_str(ctx.body, "path"))); }
void route_copytext(Ctx& ctx) { ctx.send_json(copy_text_clipboard(json_str(ctx.body, "text"))); }

}  // namespace quillory
