#pragma once
#include "server/http.h"

namespace quillory {

// GET /api/agents, /api/agents/global, /api/agents/hidden.
void route_list_agents(Ctx& ctx);
void route_list_global_agents(Ctx& ctx);
void route_list_hidden_agents(Ctx& ctx);
// POST /api/agents/share, /api/agents/hide, /api/main-agent: the operation's record, 200.
void route_share_agent(Ctx& ctx);
void route_hide_agent(Ctx& ctx);
void route_main_agent(Ctx& ctx);
// POST /api/agents/{slug}/delete and /api/agents/{slug} (save): 200 or 400 {"ok": false}.
void route_delete_agent(Ctx& ctx);
void route_save_agent(Ctx& ctx);
// POST /api/agents/create and /api/agents/{slug}/refine: streamed JSON answers.
void route_create_agent(Ctx& ctx);
void route_refine_agent(Ctx& ctx);
// POST /api/cards/agent_create, agent_refine, agent_apply: the operation's record, 200.
void route_agent_create_card(Ctx& ctx);
void route_agent_refine_card(Ctx& ctx);
void route_agent_apply(Ctx& ctx);
// POST /api/learn: starts the learn run and answers at once.
void route_learn(Ctx& ctx);

}  // namespace quillory
