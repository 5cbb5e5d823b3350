#pragma once
#include <map>
#include <string>

#include "server/http.h"

namespace quillory {

// Content types by lower-case extension: page files and uploads (anything else is
// application/octet-stream), and previews of working-folder files (anything else is refused).
extern const std::map<std::string, std::string> STATIC_TYPES;
extern const std::map<std::string, std::string> VIEW_TYPES;

// Previews and uploads may hold anything a run or a user put there: their scripts run in a
// sandbox of their own, never with this program's origin.
inline constexpr const char* UNTRUSTED_CSP = "sandbox allow-scripts allow-popups allow-forms allow-downloads";

// The main page with the user's custom.css and custom.js from the data folder put in.
std::string main_page_html(const std::string& page, const std::string* css, const std::string* js);

// `_send_static(rest)`: `rest` is the path after /static/, still percent-encoded.
void _send_static(Ctx& ctx, const std::string& rest);
// `_send_view(rel)`: `rel` is the decoded `path` query value.
void _send_view(Ctx& ctx, const std::string& rel);

void route_main_page(Ctx& ctx);
void route_pet_page(Ctx& ctx);
void route_static(Ctx& ctx);
void route_view(Ctx& ctx);

}  // namespace quillory
