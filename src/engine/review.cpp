#include "engine/review.h"

namespace quillory {

// Seams until the review loop lands: nothing is a punt, nothing is continued.
const char* const _BG_RESUME_PROMPT = "";
bool answer_card(long long, const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) {
  return false;
}
json chat_card(long long, const std::string&) { return {{"ok", false}}; }
json compact_card(long long) { return {{"ok", false}}; }
bool _is_bg_punt(long long, const std::string&) { return false; }
bool _bg_resume(long long, const std::string&, const std::string&, double) { return false; }
std::string _save_progress_snapshot(long long) { return ""; }

}  // namespace quillory
