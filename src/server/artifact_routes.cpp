#include "server/artifact_routes.h"

#include "core/settings.h"
#include "workspace/artifacts.h"

namespace quillory {

void route_artifacts(Ctx& ctx) { ctx.send_json(_artifacts(ctx.query("session"))); }
void route_filetext(Ctx& ctx) { ctx.send_json(read_textfile(ctx.query("path"))); }
void route_xlsx(Ctx& ctx) { ctx.send_json(read_xlsx(ctx.query("path"))); }

void route_artifact_edit(Ctx& ctx) {
  const json& b = ctx.body;
  std::string path = json_str(b, "path"), selected = json_str(b, "selected"), context = json_str(b, "context"),
              instruction = json_str(b, "instruction"), model = json_str(b, "model", run_settings().DEFAULT_MODEL);
  ctx.send_streamed_json([=] { return edit_artifact_region(path, selected, context, instruction, model); });
}

void route_artifact_backup(Ctx& ctx) { ctx.send_json(backup_artifact(json_str(ctx.body, "path"))); }
void route_artifact_undo(Ctx& ctx) { ctx.send_json(undo_artifact_edit(json_str(ctx.body, "path"))); }

}  // namespace quillory
