#pragma once
#include <cstdint>

#include "util/json.h"

namespace quillory {

// The office's experience: every token the CLI processed, from the usage cache.
int64_t total_xp();
// Level record of an experience: 1,500,000 × L² tokens start level L, capped at 100.
json xp_to_level(int64_t xp);
json office_level();
// The delegation ranking of the last seven days (UTC+9), then the visible agents never
// delegated to.
json agent_stats();

}  // namespace quillory
