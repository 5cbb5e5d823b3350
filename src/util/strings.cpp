/*
 * Text helpers for trimming, searching, splitting, parsing and Unicode handling, each returning a
 * new value and leaving its input alone. The trimming functions and collapse_ws rest on ws_at,
 * which recognises white space from its UTF-8 bytes. Counting and cutting look only at whether a
 * byte starts a character, while utf8_sanitize checks whole sequences and runs first inside nfc.
 * parse_int trims before it reads, and _ver_tuple combines split with parse_int. They share no
 * changing state, so calls may come in any order.
 */
#include "util/strings.h"

#include <utf8proc.h>

#include <cctype>
#include <charconv>

namespace quillory {
namespace {

// Length in bytes of a white-space character at s[i], or 0.
size_t ws_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  // U+0085 only in its two-byte form: a lone 0x85 byte is a continuation byte.
  if (c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f) return 1;
  // The size test comes first, so a lead byte that ends the text causes no read past it.
  if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xa0 ||
                                        static_cast<unsigned char>(s[i + 1]) == 0x85))
    return 2;
  if (c == 0xe3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;  // ideographic space
  if (c == 0xe2 && i + 2 < s.size()) {
    unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B (last byte
    // 0x8b) falls just outside and stays in the text.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b1 == 0x81 && b2 == 0x9f) return 3;
  }
  if (c == 0xe1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9a &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // ogham space mark
  }
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t ws_before(std::string_view s, size_t end) {
  // Tries each possible start and accepts only a character that ends exactly at `end`. For a text
  // ending in C2 A0, length 1 sees A0 and gets 0, then length 2 sees C2 and gets 2, a match.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t n = ws_at(s, end - len);
    if (n == len) return len;
  }
  return 0;
}

}  // namespace

std::string ltrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ws_at(s, i);
    if (!n) break;
    i += n;
  }
  return std::string(s.substr(i));
}

std::string rtrim(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t n = ws_before(s, end);
    if (!n) break;
    end -= n;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return rtrim(ltrim(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  // The size test must precede the subtraction, which would wrap around for a short `s` and make
  // substr throw.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would never end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that contains `from` is not replaced again:
    // "a" to "aa" turns "aa" into "aaaa".
    pos += to.size();
  }
  return s;
}

// Empty pieces are kept and the result has at least one element: "" gives one empty piece, "a,,b"
// gives three and "a," gives two.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string utf8_cut(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      // Stops at the start of the first character too many, so the last kept one has all its
      // bytes. For two three-byte syllables and a limit of 1, the cut falls at byte 3.
      if (chars == max_chars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string utf8_tail(std::string_view s, size_t max_chars) {
  size_t i = s.size();
  while (i > 0 && max_chars > 0) {
    --i;
    // Only a byte that starts a character uses up the limit, so the walk backwards stops on a
    // character's first byte.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) --max_chars;
  }
  return std::string(s.substr(i));
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
    else { ++i; continue; }
    // A character cut off by the end of the text loses its lead byte here; its leftover
    // continuation bytes are dropped one by one by the branch above.
    if (i + len > s.size()) { ++i; continue; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) { ok = false; break; }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    // Skips one byte, not `len`, so good characters right after a bad lead byte survive: E2 28 A1
    // leaves "(".
    if (!ok) { ++i; continue; }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  bool in_ws = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ws_at(s, i);
    if (n) { in_ws = true; i += n; continue; }
    // The space is written only once a further character follows, which is what drops runs at both
    // ends.
    if (in_ws && !out.empty()) out.push_back(' ');
    in_ws = false;
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::optional<long long> parse_int(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (start == t.size()) return std::nullopt;
  // Digits, with single underscores between them as Python's int() allows.
  for (size_t i = start; i < t.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(t[i]))) continue;
    // Accepts "1_000" but refuses "_1", "1_" and "1__0".
    if (t[i] == '_' && i > start && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(t[i + 1])))
      continue;
    return std::nullopt;
  }
  std::string digits;
  for (char c : t) if (c != '_') digits.push_back(c);
  long long v = 0;
  // std::from_chars reads a minus sign but not a plus, so the plus is stepped over.
  const char* b = digits.data() + (digits[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(b, digits.data() + digits.size(), v);
  // A number too large for long long sets `ec` and gives nullopt, not a clamped value.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string nfc(std::string_view s) {
  std::string clean = utf8_sanitize(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                        static_cast<utf8proc_ssize_t>(clean.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // If composing fails, the caller still gets the sanitized text.
  if (n < 0) return clean;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates the buffer with malloc and leaves freeing it to the caller.
  std::free(out);
  return r;
}

std::string fold_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // not UTF-8: kept as it is, it can only match itself
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_uint8_t enc[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(m));
    // Advances by the bytes read, not written, as the two can differ: the ohm sign U+2126 takes
    // three bytes, its lower case U+03C9 two.
    i += static_cast<size_t>(n);
  }
  return out;
}

std::vector<long long> _ver_tuple(const std::string& text) {
  std::vector<long long> out;
  if (text.empty()) return out;
  for (auto& piece : split(text, '.')) {
    auto n = parse_int(trim(piece));
    // One bad piece discards the numbers already read: "1.10" gives {1, 10}, "1.x" gives an empty
    // list.
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

}  // namespace quillory
