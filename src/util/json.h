#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillory {

using json = nlohmann::json;

// UTF-8 JSON with non-ASCII left as is; invalid bytes are replaced rather than throwing,
// because model output and file names are not guaranteed to be valid UTF-8.
std::string dump_json(const json& value, int indent = -1);

// Parses text; anything that is not valid JSON gives `fallback`.
json parse_json_or(std::string_view text, json fallback = json::object());

// Field readers that tolerate missing keys and wrong types, as request bodies need.
std::string json_str(const json& obj, const char* key, const std::string& def = "");
bool json_truthy(const json& v);

}  // namespace quillory
