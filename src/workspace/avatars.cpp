/*
 * Builds the lookup from an agent's names to the way it is drawn. _avatar_registry parses the
 * files folder by folder, and profile_of turns each one into a profile with defaults filled in, so
 * no entry lacks a label, colour or shape.
 */
#include "workspace/avatars.h"

#include <algorithm>
#include <vector>

#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

namespace {

// The `.md` files of one agent folder, in name order.
std::vector<fs::path> agent_files(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // An error from is_regular_file skips just this entry, because increment resets ec before the
    // loop tests it again.
    if (p.extension() == ".md" && p.filename() != ".md" && it->is_regular_file(ec)) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

AvatarProfile profile_of(const json& agent, const std::string& slug) {
  AvatarProfile p;
  for (const char* key : {"label", "name"}) {
    // Trimming comes before the test, so a label of blanks alone falls through to the name.
    p.label = trim(json_str(agent, key));
    if (!p.label.empty()) break;
  }
  if (p.label.empty()) p.label = slug.empty() ? "에이전트" : slug;
  std::string color = json_str(agent, "color");
  p.color = is_hex_color(color) ? color : AVATAR_COLOR;
  std::string shape = json_str(agent, "shape");
  p.shape = is_agent_shape(shape) ? shape : "default";
  return p;
}

}  // namespace

std::map<std::string, AvatarProfile> _avatar_registry() {
  std::map<std::string, AvatarProfile> reg;
  for (const auto& dir : _agent_dirs()) {
    for (const auto& file : agent_files(dir)) {
      json agent;
      try {
        agent = parse_agent(file.string());
      } catch (...) {
        continue;  // unreadable or not UTF-8
      }
      std::string slug = json_str(agent, "file");
      AvatarProfile p = profile_of(agent, slug);
      // The same profile is stored under up to three keys, and blank ones are left out.
      for (const std::string& key : {trim(json_str(agent, "name")), slug, trim(json_str(agent, "label"))})
        if (!key.empty()) reg[key] = p;
    }
  }
  return reg;
}

}  // namespace quillory
