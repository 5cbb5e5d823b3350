#pragma once
#include <cstddef>
#include <string>

#include "util/regex.h"

namespace quillory {

// The self-development hint with "%s" where the program's folder goes.
extern const char* const SELFDEV_HINT_TEMPLATE;
extern const char* const ORCH_HINT;
extern const char* const CONSOLE_RULES;
// The self-development hint with the program's folder filled in.
std::string selfdev_hint();

// The rule texts put before every card run: the self-development hint when that mode is on,
// the orchestrator hint and the console rules.
std::string run_head(bool selfdev);

// Bounds on what one prompt may attach.
inline constexpr size_t MAX_FILE_BLOCKS = 10;     // file and folder blocks
inline constexpr size_t MAX_BLOCKS = 15;          // all blocks, card references included
inline constexpr size_t MAX_FILE_BYTES = 200000;  // read from one file
inline constexpr size_t MAX_FILE_CHARS = 40000;   // kept of one file's text
inline constexpr size_t MAX_DIR_ENTRIES = 60;     // listed of one folder
inline constexpr size_t MAX_CARD_CHARS = 20000;   // kept of one referenced card's text

// `@path` after white space or at the start; group 1 is the mention text.
const Regex& _MENTION_RE();
// `#123` after white space or at the start; group 1 is the card number.
const Regex& _CARD_REF_RE();
// A base64 data URI.
const Regex& _DATAURI_RE();

std::string _expand_slash(const std::string& text);
std::string _expand_mentions(const std::string& text);
// _expand_slash, then _expand_mentions: what every user text gets before it reaches the CLI.
std::string expand_user_text(const std::string& text);
std::string _task_context(long long task_id);
std::string _strip_frontmatter(const std::string& text);
std::string _strip_datauris(const std::string& text);

}  // namespace quillory
