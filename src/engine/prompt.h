#pragma once
#include <string>

namespace quillory {

extern const char* const ORCH_HINT;
extern const char* const CONSOLE_RULES;
// The self-development hint with the program's folder filled in.
std::string selfdev_hint();

// The rule texts put before every card run: the self-development hint when that mode is on,
// the orchestrator hint and the console rules.
std::string run_head(bool selfdev);

std::string _expand_slash(const std::string& text);
std::string _expand_mentions(const std::string& text);
// _expand_slash, then _expand_mentions: what every user text gets before it reaches the CLI.
std::string expand_user_text(const std::string& text);
std::string _task_context(long long task_id);
std::string _strip_frontmatter(const std::string& text);
std::string _strip_datauris(const std::string& text);

}  // namespace quillory
