// A line of the tunnel tool's log: first byte picks the quick-tunnel domain, the rest is the
// line. An address taken from it is always "https://" + a non-empty name of lowercase letters,
// digits and hyphens + "." + the domain, stands in the line where it was found, is never the
// service's API host, and is the first such place in the line.
#include <string>

#include "engine/tunnel.h"
#include "fuzz_env.h"

using namespace quillory;

namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const domains[] = {"trycloudflare.com", "tunnel.test", "a", ""};
  std::string domain = domains[data[0] % 4];
  std::string line = fuzz::bytes(data + 1, size - 1);
  std::string url = tunnel_address_in(line, domain);
  if (url.empty()) return 0;
  if (domain.empty()) fuzz::violation("an address without a domain", line);
  const std::string scheme = "https://", tail = "." + domain;
  if (url.compare(0, scheme.size(), scheme) != 0) fuzz::violation("an address without https://", url);
  if (url.size() <= scheme.size() + tail.size() || url.compare(url.size() - tail.size(), tail.size(), tail) != 0)
    fuzz::violation("an address outside the domain", url);
  std::string name = url.substr(scheme.size(), url.size() - scheme.size() - tail.size());
  for (char c : name)
    if (!name_char(c)) fuzz::violation("a name with a character no host name has", url);
  if (name == "api") fuzz::violation("the service's API host taken for an address", url);
  auto at = line.find(url);
  if (at == std::string::npos) fuzz::violation("an address the line does not hold", url);
  // Nothing before it would have done: the same search on the line cut just before it finds nothing.
  if (!tunnel_address_in(line.substr(0, at + scheme.size() - 1), domain).empty())
    fuzz::violation("not the first address of the line", line);
  return 0;
}
