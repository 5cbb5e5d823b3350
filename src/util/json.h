#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

using json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from outside text (request bodies, CLI
// events, files). Copying, comparing and writing a JSON value recurse once per level, so a
// deeper value could overflow the stack; the parser and the destructor do not recurse.
inline constexpr int JSON_MAX_DEPTH = 512;

// UTF-8 JSON with non-ASCII left as is; invalid bytes are replaced rather than throwing,
// because model output and file names are not guaranteed to be valid UTF-8.
std::string dump_json(const json& value, int indent = -1);

// Parses text; anything that is not valid JSON, or nested deeper than JSON_MAX_DEPTH, gives
// `fallback`.
json parse_json_or(std::string_view text, json fallback = json::object());

// True when no bracket of `text` outside strings opens a level deeper than `limit`. Cheap and
// not a validation: it only bounds what a parse of the text may build.
bool json_nesting_within(std::string_view text, int limit = JSON_MAX_DEPTH);
// A request body: the parsed object, or the empty object for anything else (invalid, too
// deep, or not an object).
json parse_json_object(std::string_view text);
// Integer value of a JSON setting or body field: numbers and numeric text; else nullopt.
std::optional<long long> json_int(const json& v);

// Files of other programs (the CLI's configuration) keep their key order when read and
// written back.
using ojson = nlohmann::ordered_json;
// The object with its key order; anything invalid, too deep or not an object gives the
// empty object.
ojson parse_ordered_object(std::string_view text);
// The same for a file; an unreadable file also gives the empty object.
ojson read_ordered_object(const std::string& path);
// As dump_json, for a value that keeps its key order.
std::string dump_ordered_json(const ojson& value, int indent = -1);

// Field readers that tolerate missing keys and wrong types, as request bodies need.
std::string json_str(const json& obj, const char* key, const std::string& def = "");
// Only a text value of the field; a missing key, a number or any other type gives "".
std::string json_text(const json& obj, const char* key);
bool json_truthy(const json& v);

}  // namespace quillory
