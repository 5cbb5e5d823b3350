#pragma once
#include <cstddef>

#include "server/http.h"

namespace quillory {

// Body limit of POST /api/upload: the largest upload as base64, its JSON around it.
inline constexpr size_t UPLOAD_BODY_LIMIT = 41 * 1024 * 1024;

// POST /api/upload: 200 {path}; 400 with the refusal, or {"error": "bad file"} when malformed.
void route_upload(Ctx& ctx);
// POST /api/clipboard-image: 200 with the clipboard's image record.
void route_clipboard_image(Ctx& ctx);
// GET /api/files?q= and /api/card-search?q=: completion lists, 200.
void route_files(Ctx& ctx);
void route_card_search(Ctx& ctx);
// POST /api/reveal, /api/openfile, /api/copy {path}; /api/copytext {text}: {ok, ...}, 200.
void route_reveal(Ctx& ctx);
void route_openfile(Ctx& ctx);
void route_copy(Ctx& ctx);
void route_copytext(Ctx& ctx);

}  // namespace quillory
