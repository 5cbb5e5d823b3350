#include "util/json.h"

#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

std::string dump_json(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // A stray closer makes the text invalid anyway; it must not buy room for more openers.
      if (depth > 0) --depth;
    }
  }
  return true;
}

json parse_json_or(std::string_view text, json fallback) {
  if (!json_nesting_within(text)) return fallback;
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return fallback;
  return v;
}

std::string json_str(const json& obj, const char* key, const std::string& def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return dump_json(*it);
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return def;
}

std::string json_text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool json_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

ojson parse_ordered_object(std::string_view text) {
  if (!json_nesting_within(text)) return ojson::object();
  ojson v = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return ojson::object();
  return v;
}

ojson read_ordered_object(const std::string& path) {
  auto text = read_file(path);
  return text ? parse_ordered_object(*text) : ojson::object();
}

std::string dump_ordered_json(const ojson& value, int indent) {
  return value.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

json parse_json_object(std::string_view text) {
  json b = parse_json_or(text, json::object());
  return b.is_object() ? std::move(b) : json::object();
}

std::optional<long long> json_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != d || d > 9e18 || d < -9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) return parse_int(v.get<std::string>());
  return std::nullopt;
}

}  // namespace quillory
