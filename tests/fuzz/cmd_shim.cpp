// A batch wrapper's text (`_resolve_cmd_shim`, as the Windows process start reads an npm
// wrapper of the CLI) in a folder with an executable beside it, one further down, a folder named
// like an executable and an executable outside. An answer is an existing regular file named
// ".exe", in its normal form, without a NUL; with a known run added on a line of its own the
// wrapper always resolves.
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz_env.h"
#include "platform/windows/win_compat.h"
#include "util/fs.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir, wrapper;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.dir = fuzz::env().root() / "npm";
    fs::create_directories(x.dir / "node_modules" / "pkg" / "bin");
    fs::create_directories(x.dir / "dir.exe");
    test::put(x.dir / "claude.exe", "MZ");
    test::put(x.dir / "node_modules" / "pkg" / "bin" / "claude.exe", "MZ");
    test::put(fuzz::env().root() / "outside.exe", "MZ");
    x.wrapper = x.dir / "claude.cmd";
    return x;
  }();
  return f;
}

void check(const std::optional<std::string>& got, const std::string& text) {
  if (!got) return;
  std::error_code ec;
  if (!fs::is_regular_file(*got, ec)) fuzz::violation("an answer that is no file", *got + " from " + text);
  if (got->find('\0') != std::string::npos) fuzz::violation("a NUL in the answer", text);
  if (normalize_path(*got, '/') != *got) fuzz::violation("an answer not in its normal form", *got);
  std::string tail = got->size() >= 4 ? got->substr(got->size() - 4) : "";
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tail != ".exe") fuzz::violation("an answer not named .exe", *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  std::string text = fuzz::bytes(data, size);
  if (!write_file_atomic(f.wrapper.string(), text)) fuzz::violation("the fixture file could not be written");
  check(_resolve_cmd_shim(f.wrapper.string()), text);
  // Well inside the part of a wrapper that is read.
  if (size < 32 * 1024) {
    std::string known = text + "\n\"%dp0%\\node_modules\\pkg\\bin\\claude.exe\" %*\n";
    if (!write_file_atomic(f.wrapper.string(), known)) fuzz::violation("the fixture file could not be written");
    auto got = _resolve_cmd_shim(f.wrapper.string());
    check(got, known);
    if (!got) fuzz::violation("a wrapper with a known run did not resolve", text);
  }
  return 0;
}
