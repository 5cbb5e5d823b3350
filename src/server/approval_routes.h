#pragma once
#include "server/http.h"

namespace quillory {

void route_card_apply_fs(Ctx& ctx);     // POST /api/cards/{id}/apply-fs
void route_card_apply_vault(Ctx& ctx);  // POST /api/cards/{id}/apply-vault
void route_set_filelock(Ctx& ctx);      // POST /api/filelock

}  // namespace quillory
