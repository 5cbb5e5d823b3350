// A session transcript through the artifact scan, against a working folder with files, a
// project folder, a link out of the folder, a folder named like a file and an upload. Every
// entry is a distinct regular file strictly inside the working folder, of a known kind, and
// never an upload; every name the pattern finds ends with one of the extensions.
#include <filesystem>
#include <set>

#include "core/settings.h"
#include "fuzz_env.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/artifacts.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

std::string transcript_path() { return (fuzz::env().root() / "scan.jsonl").string(); }

void fixture() {
  auto& e = fuzz::env();
  test::put(e.work() / "report.html", "<h1>r</h1>");
  test::put(e.work() / "보고서.md", "# r");
  test::put(e.work() / "data" / "t.csv", "a,b");
  test::put(e.work() / "run.sh", "echo");
  test::put(e.work() / ".claude" / "agents" / "a.md", "a");
  test::put(e.work() / "projects" / "p" / "sub" / "deep.png", "png");
  test::put(e.root() / "outside.md", "outside");
  test::put(fs::path(paths().UPLOADS_DIR) / "up.png", "u");
  std::error_code ec;
  fs::create_symlink(e.root() / "outside.md", e.work() / "link.md", ec);
  fs::create_directories(e.work() / "dir.md", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = fuzz::bytes(data, size);
  static const char* const EXTS[] = {".html", ".htm", ".pdf", ".png", ".jpg", ".jpeg", ".gif", ".webp",
                                     ".svg", ".csv", ".tsv", ".xlsx", ".xls", ".md", ".txt", ".json"};
  for (auto& m : mentioned_paths(in)) {
    bool known = false;
    for (const char* e : EXTS) known = known || ends_with(lower(m), e);
    if (!known || m.size() < 3) fuzz::violation("a mention without a known extension", m);
  }

  if (!write_file_atomic(transcript_path(), in)) return 0;
  json list = artifacts_of_transcript(transcript_path());
  const fs::path work = *real_path(WORKDIR());
  const fs::path uploads = *real_path(paths().UPLOADS_DIR);
  std::set<std::string> seen;
  for (auto& a : list) {
    std::string p = a["path"].get<std::string>();
    auto r = real_path(p);
    if (!r || r->string() != p) fuzz::violation("an entry that is not a real path", p);
    if (!path_strictly_inside(*r, work) || !is_file(*r)) fuzz::violation("an entry outside the folder or no file", p);
    if (path_strictly_inside(*r, uploads)) fuzz::violation("an upload listed", p);
    if (a["type"] != artifact_kind(p) || artifact_kind(p).empty()) fuzz::violation("a wrong kind", a.dump());
    if (!seen.insert(p).second) fuzz::violation("a file listed twice", p);
    if ((work / a["rel"].get<std::string>()).string() != p) fuzz::violation("rel does not lead to path", a.dump());
  }
  return 0;
}
