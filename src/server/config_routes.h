#pragma once
#include "server/http.h"

namespace quillory {

// GET /api/config: the whole state the page needs.
json config_object(const Ctx& ctx);
void route_get_config(Ctx& ctx);
void route_set_model(Ctx& ctx);
void route_set_effort(Ctx& ctx);
void route_set_timeout(Ctx& ctx);
void route_set_concurrency(Ctx& ctx);
void route_set_permmode(Ctx& ctx);
void route_set_selfdev(Ctx& ctx);

}  // namespace quillory
