#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/fs.h"
#include "util/json.h"

namespace quillory {

// The working folder's sub-agents: Markdown files `<slug>.md` with an optional front-matter
// block, read from the global folder, the projects inside the working folder and the
// working folder's own `.claude/agents` (last, so its definitions win).

extern const std::vector<std::string> AGENT_SHAPES;  // "default", "cat", "dog", "robot", "slime", "penguin"
inline constexpr const char* MAIN_AGENT_LABEL = "공용 (모델 직접)";
inline constexpr const char* MAIN_AGENT_COLOR = "#d97757";

bool is_agent_shape(const std::string& s);
// "#" and exactly six hexadecimal digits.
bool is_hex_color(const std::string& s);

// Front matter of an agent text: present when the text begins with "---" and a line feed
// followed by "---" comes at or after its fourth character. Keys split at the first colon,
// both sides trimmed, a later key wins; the body loses its leading line feeds.
struct FrontMatter {
  bool present = false;
  std::map<std::string, std::string> keys;
  std::string body;
};
FrontMatter read_front_matter(const std::string& text);
// Trimmed, then surrounding `"` and then `'` characters removed.
std::string unquote_value(const std::string& v);

// The agent record of one file; throws when it cannot be read or is not valid UTF-8.
json parse_agent(const std::string& path);
// Agent folders in search order, existing or not.
std::vector<std::string> _agent_dirs();
json list_agents();
json list_global_agents();
json list_hidden_agents();
std::vector<std::string> read_shared_agents();
std::vector<std::string> read_hidden_agents();
json share_agent(const std::string& slug, bool on);
json hide_agent(const std::string& slug, bool on);

json _main_agent_cfg();
json save_main_agent(const json& fields);

// The delegation roster (members in the order of list_agents) and its CLI arguments.
nlohmann::ordered_json _agents_json();
std::vector<std::string> _agents_args();
// What the card runner appends after `--agent`/`--model`.
inline std::vector<std::string> roster_args() { return _agents_args(); }

using FrontMatterUpdates = std::vector<std::pair<std::string, std::string>>;
std::string _patch_frontmatter(const std::string& raw, const FrontMatterUpdates& updates);

bool save_agent(const std::string& slug, const std::string& raw, const std::string& label,
                const std::string& color, const std::string& shape);
bool delete_agent(const std::string& slug);

// The first (or last) agent folder in search order that holds `<slug>.md`.
std::optional<std::string> find_agent_file(const std::string& slug, bool last);

}  // namespace quillory
