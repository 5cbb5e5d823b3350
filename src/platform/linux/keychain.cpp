// The CLI keeps its login in a file on Linux; there is no keychain item to read.
#include "platform/platform.h"

namespace quillory {

std::optional<std::string> keychain_password(const std::string&, double) { return std::nullopt; }
std::optional<std::string> keychain_account(const std::string&) { return std::nullopt; }
bool keychain_store(const std::string&, const std::string&, const std::string&) { return false; }

}  // namespace quillory
