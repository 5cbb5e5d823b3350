#pragma once
#include <string>
#include <utility>

#include "server/http.h"

namespace quillory {

void route_custom_bundle(Ctx& ctx);   // GET /custom/bundle.js
void route_list_custom(Ctx& ctx);     // GET /api/custom
void route_custom_link(Ctx& ctx);     // POST /api/custom/link {session_id}
void route_custom_toggle(Ctx& ctx);   // POST /api/custom/{id}/toggle
void route_custom_delete(Ctx& ctx);   // POST /api/custom/{id}/delete
void route_custom_x(Ctx& ctx);        // GET and POST /api/x/{id}/{subpath}

// The path after /api/x/ split at its first "/": the id, percent-decoded, and the subpath as
// it came ("" when there is none).
std::pair<std::string, std::string> split_custom_path(const std::string& rest);

}  // namespace quillory
