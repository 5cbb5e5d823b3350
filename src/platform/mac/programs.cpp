// The core's own search finds the claude tool and cloudflared on macOS.
#include "platform/platform.h"

namespace quillory {

std::optional<std::string> system_claude_bin() { return std::nullopt; }
std::optional<std::string> system_cloudflared_bin() { return std::nullopt; }

}  // namespace quillory
