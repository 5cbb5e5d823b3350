#pragma once
#include <string>
#include <utility>

#include "util/json.h"

namespace quillory {

// A card's CLI conversation as the detail view shows it: {msgs, ctx}. Each entry has role,
// text, name, agent, color, shape, and on assistant entries `process` (true for an
// intermediate reply; false for one that asked the user and for the last one). `ctx` is the
// session's context fill in whole percent. A card without a transcript gives {[], 0}.
json card_conversation(long long card_id);

// (agent name or "", readable text) of a background agent's task notification.
std::pair<std::string, std::string> _detag_task_notification(const std::string& text);
// A user message for display: the rule preamble dropped, attachments as image links or clip lines.
std::string _clean_convo_user(const std::string& text);
// A reply for display: cut at its last question marker (the board shows the question itself).
std::string _clean_convo_assistant(const std::string& text);

}  // namespace quillory
