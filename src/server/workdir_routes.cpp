/*
 * Answers the folder routes: a handler reads what it needs from the query or the JSON body, calls
 * the workspace function for the job and sends the result as JSON. Folder creation and setup
 * answer 400 when the result's ok is not true; the other routes send their result without choosing
 * a status.
 */
#include "server/workdir_routes.h"

#include "workspace/workdir.h"

namespace quillory {

namespace {

// A refusal of the folder routes is a 400 with its reason.
void send_ok_or_400(Ctx& ctx, const json& r) { ctx.send_json(r, r.value("ok", false) == true ? 200 : 400); }

// A key left out counts as true, so {"agents": false} still organizes the skills.
bool flag_or_true(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || json_truthy(*it);
}

}  // namespace

void route_browse(Ctx& ctx) { ctx.send_json(browse_dir(ctx.query("path"))); }

void route_checkclaude(Ctx& ctx) { ctx.send_json({{"has_claude", has_claude_md(ctx.query("path"))}}); }

void route_workdir_scan(Ctx& ctx) { ctx.send_json(scan_workdir_assets()); }

void route_pickfolder(Ctx& ctx) { ctx.send_json(pick_folder_answer()); }

void route_mkdir(Ctx& ctx) {
  send_ok_or_400(ctx, make_dir(json_text(ctx.body, "parent"), json_text(ctx.body, "name")));
}

void route_setup(Ctx& ctx) {
  send_ok_or_400(ctx, setup_workdir(json_text(ctx.body, "path"), json_text(ctx.body, "purpose")));
}

void route_open_workdir(Ctx& ctx) { ctx.send_json(open_workdir_finder()); }

void route_workdir_recent_remove(Ctx& ctx) { ctx.send_json(remove_recent_workdir(json_text(ctx.body, "path"))); }

void route_workdir_organize(Ctx& ctx) {
  ctx.send_json(organize_workdir_assets(flag_or_true(ctx.body, "agents"), flag_or_true(ctx.body, "skills")));
}

void route_workdir_import_env(Ctx& ctx) {
  // Without "keys" an empty list is passed on; a value that is there goes on as it is.
  auto it = ctx.body.find("keys");
  ctx.send_json(import_env_to_vault(it == ctx.body.end() ? json::array() : *it));
}

}  // namespace quillory
