#pragma once
#include <string>

namespace quillory {

// Opens an address in the user's default browser; returns at once.
void open_in_browser(const std::string& url);

}  // namespace quillory
