// Texts a working folder and the CLI leave for the asset list and the command index: first
// byte odd, a file's text (`_first_desc`, read as any asset's or command's description); even,
// the CLI's installed-plugins file (`_command_index`, `list_commands`) beside a planted plug-in.
// A description is valid UTF-8 text of the file, at most 90 characters, on one line; every
// command names an existing file, and the list holds each name once, sorted, with every
// built-in the index lacks.
#include <set>

#include "fuzz_env.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/commands.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

void check_desc(const std::string& text) {
  static const fs::path file = fuzz::env().work() / "knowledge" / "note.md";
  if (!write_file_atomic(file, text)) fuzz::violation("the fixture file could not be written");
  std::string d = _first_desc(file.string());
  if (utf8_sanitize(d) != d) fuzz::violation("a description that is not UTF-8", d);
  if (utf8_length(d) > 90) fuzz::violation("a description over 90 characters", d);
  for (std::string_view brk : {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    if (d.find(brk) != std::string::npos) fuzz::violation("a description over more than one line", d);
  if (!d.empty() && utf8_sanitize(text).find(d) == std::string::npos) fuzz::violation("a description the file does not hold", d);
}

void check_commands(std::string text) {
  static const fs::path file = fuzz::env().home() / ".claude" / "plugins" / "installed_plugins.json";
  static const std::string plug = (fuzz::env().root() / "plug").string();
  // "@PLUG@" in a seed stands for the planted plug-in's folder, which only exists at run time.
  for (size_t at = text.find("@PLUG@"); at != std::string::npos; at = text.find("@PLUG@", at + plug.size()))
    text.replace(at, 6, plug);
  if (!write_file_atomic(file, text)) fuzz::violation("the plug-ins file could not be written");
  auto index = _command_index();
  for (const auto& [name, def] : index) {
    if (name.empty() || name.find('/') != std::string::npos) fuzz::violation("a command without a plain name", name);
    if (!is_file(def.path)) fuzz::violation("a command whose file is missing", def.path);
  }
  json list = list_commands();
  std::set<std::string> names;
  std::string last;
  for (const auto& e : list) {
    std::string n = e["name"];
    if (!names.insert(n).second) fuzz::violation("a command listed twice", n);
    if (n < last) fuzz::violation("the list out of order", n);
    last = n;
    if (e["builtin"] == index.count(n) > 0) fuzz::violation("a command marked wrongly", n);
  }
  for (const auto& b : BUILTIN_COMMANDS)
    if (!names.count(b.name)) fuzz::violation("a built-in missing", b.name);
  if (names.size() < index.size()) fuzz::violation("an indexed command missing from the list");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The plug-in the seeds name.
  const fs::path plug = fuzz::env().root() / "plug";
  for (auto [rel, text] : {std::pair{"commands/deploy.md", "description: \"배포\""},
                           std::pair{"commands/review.md", "# 우리 리뷰"},
                           std::pair{"skills/tidy/SKILL.md", "---\n---\n## 정리"}}) {
    fs::create_directories((plug / rel).parent_path());
    write_file_atomic(plug / rel, text);
  }
  fs::create_directories(fuzz::env().work() / "knowledge");
  fs::create_directories(fuzz::env().home() / ".claude" / "plugins");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) check_desc(text);
  else check_commands(text);
  return 0;
}
