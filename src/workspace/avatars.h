#pragma once
#include <map>
#include <string>

namespace quillory {

// How the office draws an agent: its desk label, colour and pet shape.
struct AvatarProfile {
  std::string label;  // the agent's label, else its name, else its slug, else "에이전트"
  std::string color;  // "#rrggbb": the agent's colour, else "#8b7fd0"
  std::string shape;  // one of the agent shapes, else "default"
};

inline constexpr const char* AVATAR_COLOR = "#8b7fd0";

// Every agent file of every agent folder (search order, each folder's files in name order,
// hidden and not-loaded agents too), registered under its name, slug and label; a later file
// replaces an earlier one under the same key, so the working folder's definitions win.
std::map<std::string, AvatarProfile> _avatar_registry();

}  // namespace quillory
