// A schedule's period as the page sends it (first byte: the kind), and a model's reply that
// may hand in a ready prompt. The next time is always after the base and at most one period
// (plus a change of clock) later; a ready prompt is trimmed text of the reply, and removing
// the blocks never adds text.
#include <cstdlib>
#include <ctime>

#include "engine/schedule_arm.h"
#include "engine/scheduler.h"
#include "fuzz_env.h"
#include "util/strings.h"

using namespace quillory;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so the clock changes are reached too.
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const KINDS[] = {"interval", "daily", "weekly", "other"};
  std::string kind = KINDS[data[0] % 4];
  std::string text = fuzz::bytes(data + 1, size - 1);

  const double base = 1'800'000'000.25;
  double next = _calc_next(kind, text, base);
  if (!(next > base)) fuzz::violation("next time not after the base", kind + " " + text);
  if (kind == "daily" && next > base + 86400 + 3600) fuzz::violation("daily more than a day away", text);
  if (kind == "weekly" && next > base + 7 * 86400 + 3600) fuzz::violation("weekly more than a week away", text);

  auto prompt = first_ready_prompt(text);
  std::string stripped = strip_ready_blocks(text);
  if (stripped.size() > text.size()) fuzz::violation("stripping added text", text.substr(0, 200));
  if (!prompt && stripped != text) fuzz::violation("text changed without a block", text.substr(0, 200));
  if (prompt) {
    if (trim(*prompt) != *prompt) fuzz::violation("ready prompt not trimmed", *prompt);
    if (text.find(*prompt) == std::string::npos) fuzz::violation("ready prompt not from the reply", *prompt);
    if (stripped.size() == text.size()) fuzz::violation("a block was not removed", text.substr(0, 200));
  }
  return 0;
}
