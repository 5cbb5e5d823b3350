#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

std::string random_bytes(size_t n);  // from the OS's secure source; throws on failure
std::string random_hex(size_t nbytes);
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// PBKDF2-HMAC-SHA-256, `len` bytes of key as lowercase hex.
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations,
                              size_t len);
// Constant-time comparison; different lengths compare unequal.
bool ct_equal(std::string_view a, std::string_view b);

}  // namespace quillory
