#pragma once
#include <optional>
#include <string>

#include "util/json.h"

namespace quillory {

// The knowledge runs rely on, by tier: the working folder ("global", "전역") and each
// projects/<name> that holds a CLAUDE.md. Scanned afresh on every call.

// [{id, label, base}], global first, then the projects in name order.
json list_tiers();
// {tier, tiers: [{id, label}], cats: [{cat, items: [{name, path, size, desc}]}]}; an unknown
// tier gives the global one.
json list_assets(const std::string& tier = "global");
// The text of a file inside the working folder or ~/.claude/skills (a skill folder gives its
// SKILL.md); nullopt when it lies elsewhere or cannot be read.
std::optional<std::string> asset_content(const std::string& path);

}  // namespace quillory
