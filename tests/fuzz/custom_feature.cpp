// Custom features from outside text: a feature's meta.json (written by the model) and the path
// after /api/x/ or a feature id from a request. A feature id only ever names a folder directly
// inside the features folder; a delete never removes anything else; meta.json keeps the keys it
// does not know through a toggle.
#include <filesystem>

#include "core/settings.h"
#include "extensions/custom.h"
#include "fuzz_env.h"
#include "server/custom_routes.h"
#include "util/fs.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

fs::path g_root, g_outside;
const char* const KEPT[] = {"m", "keep", "other"};

void fixture() {
  auto& e = fuzz::env();
  g_root = e.root() / "features";
  g_outside = e.root() / "outside";
  test::put(g_outside / "meta.json", "{}");
  test::put(e.root() / "meta.json", "{}");
  test::put(g_root / "keep" / "meta.json", R"({"name":"keep"})");
  test::put(g_root / "other" / "feature.js", "1;");
  test::put(g_root / "m" / "meta.json", "{}");
  std::error_code ec;
  fs::create_symlink(g_outside, g_root / "link-out", ec);
  set_custom_dir_for_tests(g_root.string());
}

void check_id(const std::string& id) {
  auto dir = custom_feature_dir(id);
  if (dir) {
    fs::path p(*dir);
    if (p.parent_path() != g_root || p.filename().string() != id) fuzz::violation("an id named a folder elsewhere", id);
  }
  bool kept = false;
  for (const char* k : KEPT) kept = kept || id == k;
  if (kept) return;
  json r = custom_delete(id);
  if (id != "link-out" && r.contains("ok") && !dir) fuzz::violation("deleted what is no feature folder", id);
  if (!fs::exists(g_outside / "meta.json") || !fs::exists(fuzz::env().root() / "meta.json"))
    fuzz::violation("a delete reached outside the features folder", id);
  for (const char* k : KEPT)
    if (!fs::exists(g_root / k)) fuzz::violation("a delete removed another feature", id);
  if (id == "link-out" && r.contains("ok")) fuzz::violation("a link out of the folder was followed", id);
}

void check_meta(const std::string& text) {
  test::put(g_root / "m" / "meta.json", text);
  auto before = _custom_meta("m");
  for (const auto& row : list_custom()) {
    if (!row["name"].is_string() || !row["desc"].is_string() || !row["enabled"].is_boolean() ||
        !row["sessions"].is_array() || !row["frontend"].is_boolean() || !row["backend"].is_boolean())
      fuzz::violation("a listed row of the wrong shape", row.dump());
  }
  json t = custom_toggle("m");
  if (!before) {
    if (t != json({{"error", "not found"}})) fuzz::violation("toggled a feature without a readable meta.json", text);
    return;
  }
  auto after = _custom_meta("m");
  if (!after) fuzz::violation("a toggle wrote a meta.json that does not read back", text);
  for (auto it = before->begin(); it != before->end(); ++it)
    if (it.key() != "enabled" && (!after->contains(it.key()) || (*after)[it.key()] != it.value()))
      fuzz::violation("a toggle lost or changed a key", it.key());
  if (!(*after)["enabled"].is_boolean() || (*after)["enabled"].get<bool>() != t["enabled"].get<bool>())
    fuzz::violation("the written state is not the answered one", text);
  if (custom_bundle_js().rfind("// Quillory — 커스텀 기능 번들 (자동 생성)", 0) != 0) fuzz::violation("bundle header");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) {
    auto [id, sub] = split_custom_path(rest);
    if (sub.size() > rest.size() || (rest.find('/') == std::string::npos && !sub.empty()))
      fuzz::violation("a subpath out of nowhere", rest);
    check_id(id);
  } else {
    check_meta(rest);
  }
  return 0;
}
