#pragma once
#include "server/http.h"

namespace quillory {

// GET /api/artifacts?session=, /api/filetext?path=, /api/xlsx?path=: the operation's answer, 200.
void route_artifacts(Ctx& ctx);
void route_filetext(Ctx& ctx);
void route_xlsx(Ctx& ctx);
// POST /api/artifacts/edit: a streamed JSON answer whose last line is the edit's record.
void route_artifact_edit(Ctx& ctx);
// POST /api/artifacts/backup and /api/artifacts/undo: the operation's record, 200.
void route_artifact_backup(Ctx& ctx);
void route_artifact_undo(Ctx& ctx);

}  // namespace quillory
