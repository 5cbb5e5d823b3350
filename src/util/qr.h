#pragma once
#include <optional>
#include <string>

namespace quillory {

// A QR code of `text` as a self-contained SVG image (dark modules on white, a quiet zone of
// four modules), or nullopt when the text cannot be encoded (empty, or too long for a symbol).
std::optional<std::string> qr_svg(const std::string& text);

}  // namespace quillory
