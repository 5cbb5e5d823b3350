// A model's reply as the approvals read it: vault blocks, apply blocks and the shell words of
// one line. Keys are trimmed, named and never empty; a stored result keeps no complete vault
// block; operations are only rm, cp and mv with their operands; shell words survive being
// quoted and split again; resolved paths are absolute and free of "." and "..".
#include "engine/approvals.h"
#include "fuzz_env.h"
#include "util/strings.h"

using namespace quillory;

namespace {

std::string single_quoted(const std::string& w) { return "'" + replace_all(w, "'", "'\\''") + "'"; }

void check_path(const std::string& p) {
  if (p.empty() || p[0] != '/') fuzz::violation("resolved path not absolute", p);
  if ((p.size() > 1 && p.back() == '/') || contains(p + "/", "/./") || contains(p + "/", "/../"))
    fuzz::violation("resolved path not normal", p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::bytes(data, size);

  json keys = parse_vault_ops(text);
  for (auto& k : keys) {
    std::string name = k["name"], provider = k["provider"], value = k["value"];
    if (name.empty() || value.empty()) fuzz::violation("empty key name or value", k.dump());
    if (trim(name) != name || trim(value) != value || trim(provider) != provider) fuzz::violation("key not trimmed", k.dump());
    if (contains(name, "|") || contains(provider, "|") || contains(name, "\n")) fuzz::violation("bar or line break in a name", k.dump());
    if (!contains(text, name)) fuzz::violation("key name not from the reply", name);
  }
  const std::string start = "@@ZEM_VAULT@@", end = "@@END_VAULT@@";
  std::string stored = replace_marker_blocks(text, start, end, VAULT_NOTICE);
  auto s = stored.find(start);
  if (s != std::string::npos && stored.find(end, s + start.size()) != std::string::npos)
    fuzz::violation("a complete vault block stays in the stored result", stored.substr(0, 200));
  if (marker_blocks(text, start, end).empty() && stored != text) fuzz::violation("text changed without a block");

  for (auto& op : parse_apply_ops(text)) {
    std::string kind = op["op"];
    bool two = kind == "cp" || kind == "mv";
    if (!(kind == "rm" || two) || op.contains("src") != two || !op.contains("dest")) fuzz::violation("bad operation", op.dump());
    for (const char* f : {"src", "dest"}) {
      if (!op.contains(f)) continue;
      std::string p = op[f];
      if (contains(p, "#") || contains(p, "\n")) fuzz::violation("operand holds # or a line break", p);
      check_path(_apply_path(p));
    }
  }

  std::string line = text.substr(0, text.find('\n'));
  if (auto words = split_shell_words(line)) {
    std::string requoted;
    for (auto& w : *words) requoted += (requoted.empty() ? "" : " ") + single_quoted(w);
    auto again = split_shell_words(requoted);
    if (!again || *again != *words) fuzz::violation("words changed when quoted again", line.substr(0, 200));
  }
  return 0;
}
