#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillory {

// Files for prompts: uploads and pasted images in the uploads folder, `@` completion of the
// working folder's files, `#` completion of cards, and the system's file manager, default
// applications and clipboard for allowed files (those `_safe_artifact` accepts).

inline constexpr size_t UPLOAD_MAX = 30000000;
inline constexpr size_t CLIPBOARD_IMAGE_MAX = 20000000;
inline constexpr size_t COPY_TEXT_MAX = 512000;

// `data:<media type>;base64,<data>`: the media type as given and the decoded bytes; nullopt
// when the text is not such a URL or its base64 padding is wrong.
struct DataUrl {
  std::string media_type;
  std::string bytes;
};
std::optional<DataUrl> parse_data_url(std::string_view text);

// `{path}` of the stored file, `{error}` when refused, nullopt when malformed or not written.
std::optional<json> save_upload(const std::string& data_url, const std::string& name = "");
// `{path, dataUrl}`, `{path: null}` without an image, or `{path: null, error}`.
json clipboard_image();

std::vector<std::string> list_files(const std::string& q = "", size_t limit = 40);
json card_search(const std::string& q = "", size_t limit = 20);

json reveal_in_finder(const std::string& path);
json open_file_external(const std::string& path);
json copy_file_clipboard(const std::string& path);
json copy_text_clipboard(const std::string& text);

}  // namespace quillory
