// The update server's version document: first byte the system's entry and whether an earlier
// check stored an address, then the document's body (_read_version_document, and the names
// files get from its texts).
#include "core/settings.h"
#include "extensions/app_update.h"
#include "fuzz_env.h"
#include "util/fs.h"
#include "util/strings.h"

using namespace quillory;

namespace {

const char* const ENTRIES[] = {"mac", "win", "linux"};

bool text_of(const json& info, const char* key) { return info.contains(key) && info[key].is_string(); }

void check_name(const std::string& name, const std::string& what) {
  if (!is_bare_name(name) || name[0] == '.') fuzz::violation("a file name that is not a plain name", what + ": " + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string entry = ENTRIES[data[0] % 3];
  json previous = json::object();
  if (data[0] & 4) previous = {{"available", true}, {"latest", "2.9.9"}, {"url", "https://x/u"}, {"sha256", "ab"}, {"dmg_url", "https://x/d"}};
  std::string body = fuzz::bytes(data + 1, size - 1);
  auto got = _read_version_document(body, previous, entry);
  json doc = parse_json_or(body, json());
  if (!got) {
    if (doc.is_object()) fuzz::violation("an object refused", body);
    return 0;
  }
  if (!doc.is_object()) fuzz::violation("not an object taken", body);
  const json& info = *got;
  if (!info.is_object() || !info["available"].is_boolean() || !text_of(info, "latest") || !info["notes"].is_array() ||
      !text_of(info, "date"))
    fuzz::violation("update information without its types", info.dump());
  std::string latest = info["latest"];
  bool available = info["available"];
  if (available != (!latest.empty() && _ver_tuple(latest) > _ver_tuple(APP_VERSION)))
    fuzz::violation("offered without a newer version, or not offered with one", latest);
  if (available) {
    for (auto key : {"url", "sha256", "dmg_url"})
      if (!text_of(info, key)) fuzz::violation("an offer without its texts", info.dump());
    std::string sha = info["sha256"];
    if (lower(sha) != sha) fuzz::violation("a digest not in lower case", sha);
    std::string dmg = doc.contains("dmg_url") && doc["dmg_url"].is_string() ? doc["dmg_url"].get<std::string>() : "";
    std::string url = info["url"];
    if (entry != "mac" && !url.empty() && url == dmg &&
        !(doc.contains(entry) && doc[entry].is_object() && doc[entry].value("url", json()) == url))
      fuzz::violation("the disk image stood in for another system's entry", url);
    check_name(_download_name(entry, url, latest), "download");
  } else {
    for (auto key : {"url", "sha256", "dmg_url"})
      if (info.value(key, json()) != previous.value(key, json())) fuzz::violation("an earlier address lost", key);
  }
  check_name(_update_file_name(latest, entry), "installer");
  return 0;
}
