#pragma once
#include <string>
#include <vector>

namespace quillory {

// `--agents` and the roster JSON for a card run; empty when no agent is visible.
std::vector<std::string> roster_args();

}  // namespace quillory
