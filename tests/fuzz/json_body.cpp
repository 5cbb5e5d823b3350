// Any bytes as a POST body, by the server's rule (the parsed object, or the empty object for
// anything else, nesting deeper than JSON_MAX_DEPTH included): never a crash, and what comes
// out writes and reads back as the same value.
#include "fuzz_env.h"
#include "util/json.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::bytes(data, size);
  json body = parse_json_object(text);
  if (!body.is_object()) fuzz::violation("body is not an object");
  if (!body.empty() && !json_nesting_within(text)) fuzz::violation("a body nested too deep was taken", text.substr(0, 200));
  // The field readers the routes use, on every key.
  for (auto& [k, v] : body.items()) {
    (void)json_str(body, k.c_str());
    (void)json_truthy(v);
  }
  std::string out = dump_json(body);
  json again = parse_json_or(out, json());
  if (!again.is_object()) fuzz::violation("written body does not read back", out);
  if (dump_json(again) != out) fuzz::violation("body changed on a second round", out);
  return 0;
}
