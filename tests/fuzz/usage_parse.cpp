// A transcript as the usage accounting reads it: any bytes, split into lines, each read with
// the On-Demand reader for the fields the report needs.
#include "fuzz_env.h"
#include "workspace/usage.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::bytes(data, size);
  json p = _parse_usage_text(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (p["responses"].get<size_t>() > lines) fuzz::violation("more responses than lines");
  for (auto& [day, d] : p["by_day"].items()) {
    int64_t sum = d["in"].get<int64_t>() + d["out"].get<int64_t>() + d["cr"].get<int64_t>() + d["cw"].get<int64_t>();
    if (sum != d["main"].get<int64_t>() + d["side"].get<int64_t>()) fuzz::violation("main and side do not add up", day);
    int64_t by_model = 0;
    for (auto& [m, c] : d["models"].items()) {
      if (m != "opus" && m != "sonnet" && m != "haiku" && m != "other") fuzz::violation("unknown model key " + m);
      for (auto& [k, v] : c.items()) by_model += v.get<int64_t>();
    }
    if (by_model != sum) fuzz::violation("models do not add up", day);
    if (d["msgs"].get<int64_t>() < 0 || d["tools"].get<int64_t>() < 0 || sum < 0) fuzz::violation("negative count", day);
    if (d["msgs"].get<int64_t>() > static_cast<int64_t>(lines)) fuzz::violation("more messages than lines", day);
  }
  // Reading is deterministic, and the result is writable JSON.
  if (_parse_usage_text(text) != p) fuzz::violation("two reads differ");
  (void)dump_json(p);
  return 0;
}
