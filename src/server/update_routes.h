#pragma once
#include "server/http.h"

namespace quillory {

// The program's own update, its release notes, feedback and missing translations.
void route_app_update_status(Ctx& ctx);
void route_app_update_progress(Ctx& ctx);
void route_release_notes(Ctx& ctx);
void route_app_update_install(Ctx& ctx);
void route_app_update_download(Ctx& ctx);
void route_feedback(Ctx& ctx);
void route_i18n_missing(Ctx& ctx);

}  // namespace quillory
