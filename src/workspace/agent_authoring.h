#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/process.h"

namespace quillory {

// New agents and changes to existing ones, written by the CLI itself in one-shot runs
// (`claude -p … --output-format json`), either while the request waits or as board cards.

inline constexpr const char* NEW_AGENT_COLOR = "#7a8290";

// The slug of a display name, free in the working folder's agent folder; nullopt when the
// base slug and all 26 one-letter suffixes are taken.
std::optional<std::string> _agent_slug(const std::string& display_name);

// One one-shot run: its `result` text, or the failure detail shown to the user.
struct OneShot {
  std::optional<std::string> value;
  std::string detail;
};
OneShot run_claude_once(const std::string& prompt, const std::string& model, double timeout_s);
std::optional<std::string> _run_claude_sync(const std::string& prompt, const std::string& model = "sonnet",
                                            double timeout_s = 150);
// The one launcher of one-shot `-p` runs in the working folder: NULs out of the prompt (no
// argument can hold one), the prompt on standard input when it is too long for an argument.
// Throws SpawnError when the CLI cannot start.
RunResult run_print(const std::string& prompt, const std::vector<std::string>& options, double timeout_s);
// Time limit that replaces every one-shot limit (tests); 0 restores them.
void set_one_shot_timeout_for_tests(double seconds);

void _bg_learn(const std::string& prompt, const std::string& model);
// _bg_learn on a background thread, counted by agent_threads_running.
void start_learn(const std::string& prompt, const std::string& model);
std::string _example_agent_md();
std::pair<std::map<std::string, std::string>, std::string> _split_md(const std::string& text);
std::string _build_agent_md(const std::string& display_name, const std::string& slug, const std::string& role,
                            const std::string& model, const std::string& color, const std::string& shape);

json create_agent(const json& fields);
json refine_agent(const std::string& slug, const std::string& instruction, const std::string& model = "sonnet");
json create_agent_card(const json& fields);
json refine_agent_card(const std::string& slug, const std::string& instruction, const std::string& model);
json apply_agent_refine(long long card_id);

// Background threads of the card forms and learn runs still running (tests wait for them).
int agent_threads_running();

}  // namespace quillory
