// An upload: the first line is the file name the page gives, the rest the data URL. The
// decoder never gives more bytes than the text allows, and what is stored lands in the
// uploads folder under a name of the stored form, with exactly the decoded bytes.
#include <filesystem>
#include <regex>

#include "core/settings.h"
#include "fuzz_env.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/files.h"

using namespace quillory;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = fuzz::bytes(data, size);
  auto nl = in.find('\n');
  std::string name = nl == std::string::npos ? "" : in.substr(0, nl);
  std::string url = nl == std::string::npos ? in : in.substr(nl + 1);

  auto parsed = parse_data_url(url);
  if (parsed && parsed->bytes.size() > url.size() / 4 * 3 + 3) fuzz::violation("more bytes than base64 can hold", url);

  auto r = save_upload(url, name);
  if (!r) return 0;
  if (r->contains("error")) {
    if (!(*r)["error"].is_string() || r->contains("path")) fuzz::violation("a refusal of the wrong form", r->dump());
    return 0;
  }
  if (!parsed) fuzz::violation("stored an upload the decoder refuses", url);
  fs::path p = (*r)["path"].get<std::string>();
  static const std::regex stored(R"(^.+_[0-9a-f]{6}\.[a-z]+$)");
  if (p.parent_path() != fs::path(paths().UPLOADS_DIR)) fuzz::violation("stored outside the uploads folder", p.string());
  if (!std::regex_match(p.filename().string(), stored)) fuzz::violation("a stored name of the wrong form", p.string());
  if (read_file(p).value_or("<none>") != parsed->bytes) fuzz::violation("stored bytes differ from the decoded ones", url);
  std::error_code ec;
  fs::remove(p, ec);  // millions of runs must not fill the disk
  return 0;
}
