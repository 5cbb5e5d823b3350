#pragma once
#include <string>

namespace quillory {

// Installs the file-lock hook scripts into a working folder. The hooks themselves are not
// built yet; until they are this does nothing, and callers already call it where it belongs.
void install_hooks(const std::string& workdir);

}  // namespace quillory
