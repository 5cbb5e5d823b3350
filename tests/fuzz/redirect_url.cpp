// A redirect's target as an outside server names it (the Location header, made absolute),
// against the address that answered: first byte where the two split, then both texts.
#include "fuzz_env.h"
#include "util/http_fetch.h"
#include "util/strings.h"

using namespace quillory;

namespace {

bool scheme_is(const std::string& url, const char* scheme) { return starts_with(lower(url), scheme); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = fuzz::bytes(data + 1, size - 1);
  size_t cut = std::min<size_t>(data[0], text.size());
  std::string from = text.substr(0, cut), to = text.substr(cut);
  std::string alone = outside_url_problem(to);
  if (alone.empty() && !scheme_is(to, "https://") && !scheme_is(to, "http://"))
    fuzz::violation("an address that is not http(s) allowed", to);
  std::string why = outside_redirect_problem(from, to);
  if (why.empty() && !alone.empty()) fuzz::violation("a redirect to a refused address followed", to);
  if (why.empty() && outside_url_problem(from).empty() && scheme_is(from, "https://") && !scheme_is(to, "https://"))
    fuzz::violation("https led to plain http", from + " -> " + to);
  return 0;
}
