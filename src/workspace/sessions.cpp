#include "workspace/sessions.h"

#include <set>

#include "core/settings.h"
#include "util/json.h"

namespace quillory {

int _hide_sessions(const std::vector<std::string>& ids) {
  // Nothing new to hide: leave the settings file alone.
  json current = setting("hidden_sessions", json::array());
  std::set<std::string> known;
  if (current.is_array())
    for (auto& v : current)
      if (v.is_string()) known.insert(v.get<std::string>());
  bool any = false;
  for (auto& id : ids) any = any || (!id.empty() && !known.count(id));
  if (!any) return 0;

  int added = 0;
  settings_update([&](json& r) {
    std::set<std::string> hidden;
    auto it = r.find("hidden_sessions");
    if (it != r.end() && it->is_array())
      for (auto& v : *it)
        if (v.is_string()) hidden.insert(v.get<std::string>());
    for (auto& id : ids)
      if (!id.empty() && hidden.insert(id).second) ++added;
    if (added > 0) r["hidden_sessions"] = std::vector<std::string>(hidden.begin(), hidden.end());
  });
  return added;
}

bool hide_session(const std::string& sid) { return _hide_sessions({sid}) > 0; }

std::vector<std::string> visible_sessions_for_workdir() {
  // The session library fills this in from its listing; until then nothing is listed,
  // so nothing is shown that could be hidden.
  return {};
}

}  // namespace quillory
