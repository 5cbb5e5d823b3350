#pragma once
#include <string>

#include "util/json.h"

namespace quillory {

// Most automatic continuations after a background delegation, over a card's whole life.
inline constexpr int _BG_RESUME_CAP = 2;
extern const char* const _BG_RESUME_PROMPT;
// Words of a reply that hands the work to a sub-agent and stops (searched case-insensitively).
extern const char* const _BG_PUNT_RE;
// Sent when an error card with a session is continued without a text.
extern const char* const DEFAULT_CONTINUE_TEXT;

// Queues a `review`, `error` or `done` card again with the user's answer. True when queued.
bool answer_card(long long id, const std::string& text, const std::string& model = "",
                 const std::string& perm = "", const std::string& effort = "", const std::string& account = "");
// A message for a running card, sent as a continuation when the run ends. With `cancel` the
// queued message is dropped instead, so a stop really stops.
json chat_card(long long id, const std::string& text, bool cancel = false);
// Backs up and compacts the card's conversation: `{"ok": bool, "saved": path or ""}`.
json compact_card(long long id);
// Whether the reply of this run hands the work to a background sub-agent and stops.
// Reads the run's delegation records, so it must be asked before they are cleared.
bool _is_bg_punt(long long id, const std::string& reply);
// Queues the automatic continuation after a background punt; false when refused.
bool _bg_resume(long long id, const std::string& session, const std::string& reply, double cost);
// Backup of the card's conversation; its path relative to the working folder, or "".
std::string _save_progress_snapshot(long long id);

}  // namespace quillory
