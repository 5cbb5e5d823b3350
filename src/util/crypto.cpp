/*
 * Wraps OpenSSL's random source, digests and key derivation, and passes binary results on as
 * lowercase hex through to_hex. A failing library call throws, while malformed hex input is an
 * ordinary outcome and gives nullopt.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quillory {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Only 1 means success. Without the throw, a failure would hand out the zero bytes the string
  // was filled with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string random_hex(size_t nbytes) { return to_hex(random_bytes(nbytes)); }

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, or those from 0x80 up could give a negative index. 0xAF
  // becomes 'a' (10) and then 'f' (15).
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Accepts both cases. An odd length or a foreign character refuses the whole input; empty input
// gives an empty string, not nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

static std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  // len is the digest's real size within the larger buffer: 32 bytes for SHA-256, so 64 hex
  // digits.
  return to_hex(std::string_view(reinterpret_cast<char*>(buf), len));
}

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations,
                              size_t len) {
  std::string key(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(len), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("pbkdf2 failed");
  return to_hex(key);
}

bool ct_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillory
