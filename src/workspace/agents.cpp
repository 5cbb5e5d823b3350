#include "workspace/agents.h"

namespace quillory {

// The agent catalogue is not built yet: no agent is visible, so no roster is passed.
std::vector<std::string> roster_args() { return {}; }

}  // namespace quillory
