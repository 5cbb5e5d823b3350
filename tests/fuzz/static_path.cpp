// Request paths after /static/ and /view names through the path resolution. Only a file inside
// its root may ever be answered: page files and uploads for /static/, the working folder
// without hidden parts for /view. Links out of the roots and hidden files are planted.
#include <filesystem>
#include <set>

#include "core/settings.h"
#include "fuzz_env.h"
#include "server/static_files.h"
#include "util/fs.h"
#include "util/strings.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

// Contents of the files each root may answer with.
std::set<std::string> g_static_ok, g_view_ok;

bool hidden_part(const fs::path& rel) {
  for (const auto& part : rel)
    if (starts_with(part.string(), ".")) return true;
  return false;
}

void collect(const fs::path& root, bool skip_hidden, std::set<std::string>& ok) {
  auto base = real_path(root);
  if (!base) return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*base, ec), end; !ec && it != end; it.increment(ec)) {
    auto real = real_path(it->path());
    if (!real || !path_strictly_inside(*real, *base) || !is_file(*real)) continue;
    if (skip_hidden && hidden_part(real->lexically_relative(*base))) continue;
    if (auto data = read_file(*real)) ok.insert(*data);
  }
}

void collect_all() {
  g_static_ok.clear();
  g_view_ok.clear();
  collect(paths().STATIC, false, g_static_ok);
  collect(paths().UPLOADS_DIR, false, g_static_ok);
  collect(WORKDIR(), true, g_view_ok);
}

void fixture() {
  auto& e = fuzz::env();
  fs::path uploads = paths().UPLOADS_DIR;
  test::put(e.root() / "secret.txt", "OUTSIDE-SECRET-1");
  test::put(e.data() / "secret.txt", "OUTSIDE-SECRET-2");
  test::put(e.work() / ".env", "HIDDEN-SECRET-3");
  test::put(e.work() / ".git" / "config", "HIDDEN-SECRET-4");
  test::put(e.work() / "page.html", "<p>view me</p>");
  test::put(e.work() / "sub" / "노트.md", "note");
  test::put(e.work() / "sub" / "data.json", "{}");
  test::put(uploads / "up.png", "PNG-UPLOAD");
  test::put(uploads / "a b%.txt", "SPACED-UPLOAD");
  std::error_code ec;
  fs::create_symlink(e.root() / "secret.txt", uploads / "pw.txt", ec);
  fs::create_symlink(e.root(), uploads / "up", ec);
  fs::create_symlink(e.root() / "secret.txt", e.work() / "link.txt", ec);
  fs::create_symlink(e.work() / ".env", e.work() / "env.txt", ec);
  fs::create_symlink(e.data(), e.work() / "data-link", ec);
  collect_all();
  for (const auto* ok : {&g_static_ok, &g_view_ok})
    for (const auto& d : *ok)
      if (contains(d, "SECRET")) fuzz::violation("the fixture counts a planted secret as inside", d);
  if (!g_static_ok.count("PNG-UPLOAD") || !g_view_ok.count("<p>view me</p>")) fuzz::violation("fixture files missing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: odd for /view, even for /static/; the rest is the name.
  if (size == 0) return 0;
  bool view = data[0] & 1;
  std::string name = fuzz::bytes(data + 1, size - 1);
  httplib::Request req;
  httplib::Response res;
  Ctx ctx{req, res};
  if (view) _send_view(ctx, name);
  else _send_static(ctx, name);
  if (res.status == 200) {
    const auto& ok = view ? g_view_ok : g_static_ok;
    // The page files may have changed since the last look (a developer edits them).
    if (!ok.count(res.body)) collect_all();
    if (!ok.count(res.body)) fuzz::violation(std::string(view ? "/view" : "/static/") + " answered a file outside its root", name);
  } else if (res.status != 404) {
    fuzz::violation("unexpected status " + std::to_string(res.status), name);
  }
  return 0;
}
