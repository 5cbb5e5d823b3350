#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// White space as Python's str.strip sees it for the texts we handle (ASCII plus the
// common Unicode spaces), so trimmed user input matches what users expect.
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);
std::string lower(std::string_view s);  // ASCII only
// Lower case of every letter (Unicode simple mapping), so searches ignore letter case; bytes
// that are not UTF-8 stay as they are.
std::string fold_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, char sep);
// Every byte but ASCII letters, digits and those in `keep` as %XX (upper-case hex).
std::string percent_encode(std::string_view s, std::string_view keep = "-._~");

// Counting and cutting in characters (code points), never in bytes, so a cut never
// splits a Korean syllable.
size_t utf8_length(std::string_view s);
std::string utf8_cut(std::string_view s, size_t max_chars);
// The last `max_chars` characters.
std::string utf8_tail(std::string_view s, size_t max_chars);
// Drops bytes that are not valid UTF-8 (Python's errors="ignore").
std::string utf8_sanitize(std::string_view s);
// Unicode composed form (NFC), bad bytes dropped first: names are compared this way, since
// macOS stores Korean file names decomposed.
std::string nfc(std::string_view s);
// Every run of white space becomes one space; the ends are trimmed.
std::string collapse_ws(std::string_view s);

// Integer parsing the way the settings and bodies need it: "3", " 3 ", 3.0 ok; else nullopt.
std::optional<long long> parse_int(std::string_view s);

// The dot-separated numbers of a version, for comparing versions as lists; empty when any
// piece is not a number (the empty list compares below every version).
std::vector<long long> _ver_tuple(const std::string& text);

}  // namespace quillory
