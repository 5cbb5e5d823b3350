#pragma once
#include "server/http.h"

namespace quillory {

void route_browse(Ctx& ctx);                 // GET /api/browse
void route_checkclaude(Ctx& ctx);            // GET /api/checkclaude
void route_workdir_scan(Ctx& ctx);           // GET /api/workdir/scan
void route_pickfolder(Ctx& ctx);             // POST /api/pickfolder
void route_mkdir(Ctx& ctx);                  // POST /api/mkdir
void route_setup(Ctx& ctx);                  // POST /api/setup (open while the CLI writes the overview)
void route_open_workdir(Ctx& ctx);           // POST /api/open-workdir
void route_workdir_recent_remove(Ctx& ctx);  // POST /api/workdir/recent/remove
void route_workdir_organize(Ctx& ctx);       // POST /api/workdir/organize
void route_workdir_import_env(Ctx& ctx);     // POST /api/workdir/import-env

}  // namespace quillory
