#pragma once
#include "server/http.h"

namespace quillory {

void route_chat(Ctx& ctx);  // POST /api/chat {prompt, model, session_id, perm, custom, effort, account}

}  // namespace quillory
