#include "engine/tunnel.h"

namespace quillory {

std::string tunnel_host() { return ""; }

}  // namespace quillory
