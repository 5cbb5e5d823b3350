#include "platform/platform.h"

namespace quillory {

void open_in_browser(const std::string& url) { start_detached({"xdg-open", url}); }

}  // namespace quillory
