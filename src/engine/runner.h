#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

// `_parse_ask`: the text after the last "@@ASK@@", trimmed ("(확인 요청)" when empty).
std::optional<std::string> _parse_ask(const std::string& text);
// A block is complete when its start marker is followed, anywhere later, by its end marker.
bool has_complete_block(const std::string& text, const std::string& start, const std::string& end);

// What a finished run left behind, as the classification reads it.
struct RunFacts {
  bool timed_out = false;
  int timeout_s = 0;       // the limit the run had
  int exit_code = 0;
  bool result_error = false;
  std::string reply;
  std::string stderr_text;
  bool compaction = false;
  std::string prev_question;  // the card's question before a compaction run
};

struct Outcome {
  std::string status;  // done, review, error; "punt" asks the caller to continue automatically
  std::string result;
  std::string question;
  bool add_cost = true;  // a timed-out run adds no cost
};

// The classification table, first rule that holds. `is_bg_punt` is asked only when a clean
// reply holds no block and no question.
Outcome classify_run(const RunFacts& f, const std::function<bool()>& is_bg_punt);

extern const char* const BG_PUNT_WARNING;

// The argument vector of one card run (without the process's own name resolution).
std::vector<std::string> card_command(const json& card, const std::string& prompt);
// The prompt text of one card run (head, task context, expansions; or "/compact").
std::string card_prompt(const json& card, bool goal_mode);

// Runs one card the worker loop has set to `running`; every outcome ends through `_finish`.
void run_card(long long card_id);

}  // namespace quillory
