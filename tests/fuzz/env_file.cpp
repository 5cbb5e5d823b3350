// A working folder's .env file (`_parse_env_kv`, as set-up's scan and key import read it).
// Every key is trimmed, not empty, without "=", a line break or a leading "#", and named once;
// no value holds a line break; all of it is valid UTF-8; the file read from disk gives the
// same pairs as the text in memory.
#include <string>

#include "fuzz_env.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/workdir.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = (fuzz::env().work() / ".env").string();
  std::string text = fuzz::bytes(data, size);
  auto pairs = parse_env_text(text);
  std::vector<std::string> seen;
  for (const auto& [k, v] : pairs) {
    if (k.empty() || k != trim(k)) fuzz::violation("a key empty or not trimmed", k);
    if (k.find_first_of("=\r\n") != std::string::npos) fuzz::violation("a key with = or a line break", k);
    if (k[0] == '#') fuzz::violation("a comment taken for a key", k);
    if (v.find_first_of("\r\n") != std::string::npos) fuzz::violation("a value with a line break", v);
    if (utf8_sanitize(k) != k || utf8_sanitize(v) != v) fuzz::violation("bytes that are not UTF-8", k + "=" + v);
    for (const auto& s : seen)
      if (s == k) fuzz::violation("a key named twice", k);
    seen.push_back(k);
  }
  if (pairs.size() > size / 2) fuzz::violation("more keys than the text can hold");
  if (!write_file_atomic(file, text)) fuzz::violation("the fixture file could not be written");
  if (_parse_env_kv(file) != pairs) fuzz::violation("the file reads differently from its text", text);
  return 0;
}
