/*
 * Turns usage data into two JSON results: an experience level and a ranking of delegated agents.
 * The level starts from the total token count and inverts a quadratic curve. The ranking groups
 * delegation counts by agent name, sorts them, and then finds each name's look among the visible
 * agents, in a definition file under a recorded working folder, or nowhere. Visible agents without
 * delegations come last with a count of zero, and ranks are numbered once the order is final.
 */
#include "workspace/agent_stats.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "workspace/agents.h"
#include "workspace/usage.h"

namespace quillory {

namespace agent_stats_internal {

constexpr int64_t XP_STEP = 1'500'000;
constexpr int64_t TOP_LEVEL = 100;
const char* const NO_COLOR = "#8b949e";

// Quadratic curve: level 1 starts at 1,500,000, level 2 at 6,000,000 and level 3 at 13,500,000.
int64_t level_start(int64_t level) { return XP_STEP * level * level; }

struct Delegated {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> cwds;
};

// A null agent is allowed and yields the key as name, the grey color and the default shape.
json entry(const std::string& key, const json* agent, int64_t count, const char* origin) {
  std::string name = agent ? json_str(*agent, "label") : "";
  if (name.empty() && agent) name = json_str(*agent, "name");
  if (name.empty()) name = key;
  std::string color = agent ? json_str(*agent, "color") : "";
  std::string shape = agent ? json_str(*agent, "shape") : "";
  return {{"key", key},
          {"name", name},
          {"color", color.empty() ? NO_COLOR : color},
          {"shape", shape.empty() ? "default" : shape},
          {"count", count},
          {"origin", origin}};
}

}  // namespace agent_stats_internal

int64_t total_xp() { return usage_total_tokens(); }

json xp_to_level(int64_t xp) {
  using namespace agent_stats_internal;
  xp = std::max<int64_t>(0, xp);
  auto level = static_cast<int64_t>(std::sqrt(static_cast<double>(xp) / static_cast<double>(XP_STEP)));
  // The square root of a double may be one off near a square.
  while (level > 0 && level_start(level) > xp) --level;
  while (level < TOP_LEVEL && level_start(level + 1) <= xp) ++level;
  // The cap comes after the correction, since the root itself has no upper limit.
  level = std::min(level, TOP_LEVEL);
  int64_t here = level_start(level);
  int64_t next = level == TOP_LEVEL ? here : level_start(level + 1);
  double pct = 100.0;
  // At the top level `next` equals `here`, so dividing would be by zero and 100 stands. Below it,
  // 3,750,000 tokens are level 1 and (3,750,000 - 1,500,000) / 4,500,000 gives 50.0.
  if (level < TOP_LEVEL)
    pct = std::nearbyint(static_cast<double>(xp - here) / static_cast<double>(next - here) * 1000.0) / 10.0;
  return {{"level", level},
          {"xp", xp},
          {"xp_this_level", here},
          {"xp_next_level", next},
          {"pct", pct},
          {"unlocked_shapes", {"slime", "robot", "dog", "cat", "penguin"}}};
}

json office_level() { return xp_to_level(total_xp()); }

json agent_stats() {
  using namespace agent_stats_internal;
  const std::string window = _kst_day_offset(-7);
  std::vector<Delegated> order;
  std::map<std::string, size_t> at;
  for_each_delegation_tally([&](const FileDelegations& f) {
    for (auto& c : f.counts) {
      // Counts without a day are kept, as are those of the boundary day itself.
      if (!c.day.empty() && c.day < window) continue;
      // Holds an index, not a pointer, because growing `order` may move its elements.
      auto [it, fresh] = at.try_emplace(c.name, order.size());
      if (fresh) order.push_back({c.name, 0, {}});
      Delegated& d = order[it->second];
      d.count += c.count;
      for (auto& dir : c.cwds)
        if (std::find(d.cwds.begin(), d.cwds.end(), dir) == d.cwds.end()) d.cwds.push_back(dir);
    }
  });
  // Ties keep the order in which they were first met. From here on the indices in `at` are stale;
  // only its keys are used below.
  std::stable_sort(order.begin(), order.end(), [](const Delegated& a, const Delegated& b) { return a.count > b.count; });

  json visible = list_agents();
  std::map<std::string, const json*> by_name;
  // The map points into `visible`, which must stay unchanged until the ranking is built.
  for (auto& a : visible) {
    std::string n = json_str(a, "name");
    if (!n.empty() && !by_name.count(n)) by_name[n] = &a;
  }
  json out = json::array();
  for (auto& d : order) {
    if (auto it = by_name.find(d.name); it != by_name.end()) {
      out.push_back(entry(d.name, it->second, d.count, "managed"));
      continue;
    }
    std::optional<json> outside;
    // The name becomes part of a file path, so only a bare name is looked up. The first folder
    // holding the file decides, even if parsing it fails.
    if (is_bare_name(d.name)) {
      for (auto& dir : d.cwds) {
        auto file = std::filesystem::path(dir) / ".claude" / "agents" / (d.name + ".md");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        try {
          outside = parse_agent(file.string());
        } catch (const std::exception&) {
          outside = json::object();  // defined there, though its look cannot be read
        }
        break;
      }
    }
    if (outside)
      out.push_back(entry(d.name, &*outside, d.count, "external"));
    else
      out.push_back(entry(d.name, nullptr, d.count, "builtin"));
  }
  for (auto& a : visible) {
    std::string n = json_str(a, "name");
    if (n.empty() || at.count(n)) continue;
    out.push_back(entry(n, &a, 0, "managed"));
  }
  for (size_t i = 0; i < out.size(); ++i) out[i]["rank"] = i + 1;
  return out;
}

}  // namespace quillory
