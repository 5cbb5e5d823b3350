// A prompt through /command, @mention and #N expansion, against a working folder with files,
// a folder, an image, a link out of the folder and a command, and a board with cards in this
// folder and in another. Nothing from outside the working and uploads folders may get in.
#include <algorithm>
#include <filesystem>

#include "core/settings.h"
#include "engine/prompt.h"
#include "engine/runner.h"
#include "fuzz_env.h"
#include "util/strings.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

const char* const OUTSIDE = "OUTSIDE-SECRET-7731";
const char* const OTHER_CARD = "OTHER-FOLDER-CARD-5512";

void fixture() {
  auto& e = fuzz::env();
  test::put(e.work() / "a.txt", "alpha text\n");
  test::put(e.work() / "노트.md", "# 제목\n한국어 본문 data:image/png;base64,AAAA 끝\n");
  test::put(e.work() / "sub" / "b.txt", "beta");
  test::put(e.work() / "pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
  test::put(e.work() / "bin.dat", std::string("a\0b", 3));
  test::put(e.work() / ".hidden", "hidden");
  test::put(e.root() / "outside.txt", OUTSIDE);
  test::put(e.home() / "outside2.txt", OUTSIDE);
  std::error_code ec;
  fs::create_symlink(e.root() / "outside.txt", e.work() / "out-link.txt", ec);
  fs::create_symlink(e.root(), e.work() / "out-dir", ec);
  test::put(fs::path(paths().UPLOADS_DIR) / "up.txt", "uploaded");
  test::put(e.home() / ".claude" / "commands" / "hello.md", "---\ndescription: 인사\n---\nHello $ARGUMENTS!\n");
  test::put(e.home() / ".claude" / "commands" / "plain.md", "plain command");
  test::put(e.work() / ".claude" / "skills" / "sk" / "SKILL.md", "skill body @a.txt #1");
  e.add_card({{"title", "first"}, {"result", "first result @a.txt"}});
  e.add_card({{"title", ""}, {"question", "질문?"}});
  e.add_card({{"title", "other"}, {"result", OTHER_CARD}, {"workdir", e.root().string()}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::bytes(data, size);
  std::string out = expand_user_text(text);
  // NUL bytes are dropped from what goes out, so the marker may be spelt with them in between.
  std::string plain = text;
  plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
  if (!contains(plain, OUTSIDE) && contains(out, OUTSIDE)) fuzz::violation("a file outside the roots was attached", text);
  if (!contains(plain, OTHER_CARD) && contains(out, OTHER_CARD))
    fuzz::violation("a card of another folder was attached", text);
  if (out.find('\0') != std::string::npos) fuzz::violation("a NUL byte reaches the CLI", text);
  // The whole card prompt, as a run builds it.
  std::string full = card_prompt(json{{"prompt", text}, {"task_id", 0}, {"resume_sid", ""}}, false);
  if (!contains(full, out)) fuzz::violation("card prompt does not hold the expansion", text);
  (void)_strip_frontmatter(text);
  (void)_strip_datauris(text);
  return 0;
}
