#include "engine/prompt.h"

namespace quillory {

// Placeholder texts and identity expansions until prompt assembly lands.
const char* const ORCH_HINT = "";
const char* const CONSOLE_RULES = "";
std::string selfdev_hint() { return ""; }
std::string run_head(bool selfdev) { return (selfdev ? selfdev_hint() : "") + ORCH_HINT + CONSOLE_RULES; }
std::string _expand_slash(const std::string& text) { return text; }
std::string _expand_mentions(const std::string& text) { return text; }
std::string expand_user_text(const std::string& text) { return _expand_mentions(_expand_slash(text)); }
std::string _task_context(long long) { return ""; }
std::string _strip_frontmatter(const std::string& text) { return text; }
std::string _strip_datauris(const std::string& text) { return text; }

}  // namespace quillory
