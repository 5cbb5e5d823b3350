// What the claude tool prints about one account's MCP servers: first byte odd, the output of
// `claude mcp list` (the rows), even, the terminal output of `claude mcp login` so far (its
// sign-in address). A row has a name, an http(s) address without blanks and stands in one
// line as "name: address" of the output's UTF-8 text; an address is https:// text of the output without blanks or
// control characters.
#include <string>

#include "accounts/multi_mcp.h"
#include "fuzz_env.h"
#include "util/strings.h"

using namespace quillory;

namespace {

bool clean(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::env();
  std::string text = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) {
    json rows = _ma_mcp_rows(text);
    if (!rows.is_array() || rows.size() > split(text, '\n').size()) fuzz::violation("more rows than lines", text);
    for (auto& r : rows) {
      std::string name = r["name"], url = r["url"];
      if (name.empty()) fuzz::violation("a row without a name", text);
      if (!starts_with(url, "https://") && !starts_with(url, "http://")) fuzz::violation("an address of another scheme", url);
      if (!clean(url)) fuzz::violation("an address with a blank or control character", url);
      // Bytes that are not UTF-8 are dropped before the rows are read.
      const std::string held = utf8_sanitize(text);
      if (held.find(name + ":") == std::string::npos || held.find(url) == std::string::npos)
        fuzz::violation("a row the output does not hold", name + " " + url);
      for (const char* k : {"claudeai", "connected", "needs_auth"})
        if (!r[k].is_boolean()) fuzz::violation("a flag that is not a boolean", k);
    }
    return 0;
  }
  std::string url = _ma_mcp_login_address(text);
  if (url.empty()) return 0;
  if (!starts_with(url, "https://") || url.size() <= 8) fuzz::violation("an address without https:// and a rest", url);
  if (!clean(url)) fuzz::violation("an address with a blank or control character", url);
  if (utf8_sanitize(url) != url) fuzz::violation("an address that is not UTF-8", url);
  return 0;
}
