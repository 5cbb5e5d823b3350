// The CLI keeps its login in a file on Linux; there is no keychain item to read.
#include "platform/platform.h"

namespace quillory {

std::optional<std::string> keychain_password(const std::string&) { return std::nullopt; }

}  // namespace quillory
