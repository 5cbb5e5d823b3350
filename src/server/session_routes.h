#pragma once
#include "server/http.h"

namespace quillory {

void route_list_sessions(Ctx& ctx);       // GET /api/sessions?kanban=&q=&since=&until=
void route_session_account(Ctx& ctx);     // GET /api/session-account/{session id}
void route_read_session(Ctx& ctx);        // GET /api/session/{project}/{session id}
void route_hide_session(Ctx& ctx);        // POST /api/sessions/hide {id}
void route_continue_session(Ctx& ctx);    // POST /api/session/{project}/{session id}/continue
void route_card_conversation(Ctx& ctx);   // GET /api/cards/{id}/conversation

}  // namespace quillory
