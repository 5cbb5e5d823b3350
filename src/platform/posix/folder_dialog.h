#pragma once
#include <string>

#include "platform/platform.h"

namespace quillory {

// What a folder dialog printed when it ended well: the folder without a trailing "/", or
// `cancelled` when it printed none.
FolderChoice folder_choice_of_output(const std::string& out);

}  // namespace quillory
