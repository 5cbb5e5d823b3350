#include "engine/hooks.h"

namespace quillory {

void install_hooks(const std::string&) {}

}  // namespace quillory
