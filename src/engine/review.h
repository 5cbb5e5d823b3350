#pragma once
#include <string>

#include "util/json.h"

namespace quillory {

inline constexpr int _BG_RESUME_CAP = 2;
extern const char* const _BG_RESUME_PROMPT;

// True when the card was queued again.
bool answer_card(long long id, const std::string& text, const std::string& model = "",
                 const std::string& perm = "", const std::string& effort = "", const std::string& account = "");
json chat_card(long long id, const std::string& text);
json compact_card(long long id);
// Whether the reply of this run hands the work to a background sub-agent and stops.
bool _is_bg_punt(long long id, const std::string& reply);
// Queues the automatic continuation after a background punt; false when refused.
bool _bg_resume(long long id, const std::string& session, const std::string& reply, double cost);
std::string _save_progress_snapshot(long long id);

}  // namespace quillory
