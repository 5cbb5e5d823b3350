#pragma once
#include <optional>
#include <string>

namespace quillory {

// The prompt of the first complete ready block (@@READY_PROMPT@@ ... @@END_READY@@) in
// `text`, trimmed; nothing when there is no block.
std::optional<std::string> first_ready_prompt(const std::string& text);
// `text` without any ready block, markers included.
std::string strip_ready_blocks(const std::string& text);

// Called by the card runner for a card of a schedule that ended done: a setup schedule whose
// card handed in a ready prompt stores it and becomes ready, and the card's result says so.
// A schedule already ready (or gone) keeps its prompt, and the card its result.
void _arm_schedule_if_ready(long long card_id, long long sched_id, const std::string& result_text);

}  // namespace quillory
