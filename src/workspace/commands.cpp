/*
 * Finds the slash commands defined on disk, describes each in one line and merges them with the
 * built-in ones for completion. scan_all walks the sources in a fixed order and hands each
 * candidate to a visitor, whose return value decides whether the walk goes on. _command_index lets
 * it run to the end and keeps the first file of each name, while command_file stops at the first
 * match. Both must keep using the same walk, or they could disagree about which file defines a
 * name.
 */
#include "workspace/commands.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

// The header's extern declaration repeats the bound, so a new entry means changing both. Fewer
// entries than the bound would leave null names, which list_commands converts to std::string.
const BuiltinCommand BUILTIN_COMMANDS[14] = {
    {"clear", "대화 기록 초기화"},
    {"compact", "대화 요약·압축  [요약 지침 (선택)]"},
    {"config", "Claude Code 설정 보기"},
    {"cost", "세션 토큰 사용량·비용 확인"},
    {"doctor", "Claude Code 설치 상태 진단"},
    {"effort", "추론 노력 설정  [low·medium·high·max]"},
    {"help", "슬래시 커맨드 도움말"},
    {"init", "현재 폴더에 CLAUDE.md 생성·초기화"},
    {"memory", "메모리 파일 보기·편집"},
    {"model", "AI 모델 확인·변경  [모델ID]"},
    {"pr_comments", "연결된 PR 코멘트 요약"},
    {"release-notes", "업데이트 릴리스 노트 보기"},
    {"review", "현재 브랜치 변경사항 코드리뷰"},
    {"status", "계정·구독 상태 확인"},
};

namespace {

// Names in a folder, in code-point order (byte order of UTF-8); empty when unreadable.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Called with each candidate (name, defining file) in registration order; returns true to stop.
using Visit = std::function<bool(const std::string& name, const std::string& file)>;

// A skill's name is that of its folder; folders without a SKILL.md are passed over. True means the
// visitor asked to stop, and the caller must then end its own walk too.
bool scan_skills(const fs::path& dir, const Visit& visit) {
  for (const auto& name : sorted_names(dir)) {
    fs::path f = dir / name / "SKILL.md";
    if (is_file(f) && visit(name, f.string())) return true;
  }
  return false;
}

bool scan_commands(const fs::path& dir, const Visit& visit) {
  for (const auto& file : sorted_names(dir)) {
    // The size test leaves out a file called just ".md", whose command name would be empty;
    // "review.md" gives "review".
    if (file.size() <= 3 || !ends_with(file, ".md")) continue;
    fs::path f = dir / file;
    if (is_file(f) && visit(file.substr(0, file.size() - 3), f.string())) return true;
  }
  return false;
}

// Install folders of the CLI's plug-ins, in the order of its installed-plugins file.
std::vector<std::string> plugin_dirs() {
  std::vector<std::string> out;
  auto text = read_file(fs::path(paths().HOME) / ".claude" / "plugins" / "installed_plugins.json");
  if (!text) return out;
  // Ordered, so plug-ins are taken in the file's own order.
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto it = doc.find("plugins");
  if (it == doc.end() || !it->is_object()) return out;
  for (const auto& [key, entries] : it->items()) {
    // One plug-in holds an array of installs, so it may add several folders. Entries of an
    // unexpected shape are skipped one by one without losing the rest.
    if (!entries.is_array()) continue;
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      auto p = e.find("installPath");
      if (p != e.end() && p->is_string() && !p->get<std::string>().empty()) out.push_back(p->get<std::string>());
    }
  }
  return out;
}

// The plug-in list is read only if the first four folders did not end the walk. Within a plug-in,
// commands come before skills, the reverse of the order used for the fixed folders.
void scan_all(const Visit& visit) {
  fs::path claude = fs::path(paths().HOME) / ".claude";
  fs::path work = fs::path(WORKDIR()) / ".claude";
  if (scan_skills(claude / "skills", visit)) return;
  if (scan_skills(work / "skills", visit)) return;
  if (scan_commands(claude / "commands", visit)) return;
  if (scan_commands(work / "commands", visit)) return;
  for (const auto& dir : plugin_dirs()) {
    if (scan_commands(fs::path(dir) / "commands", visit)) return;
    if (scan_skills(fs::path(dir) / "skills", visit)) return;
  }
}

// Lines as Python's str.splitlines separates them.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t brk = 0;
    // CR LF counts as one break: in "a\r\nb" the break at index 1 has length 2, so the next line
    // starts at 3 and no empty line appears between them.
    if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) brk = 1;
    else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
    else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      brk = 3;
    if (brk) {
      out.push_back(s.substr(start, i - start));
      i += brk;
      start = i;
    } else {
      ++i;
    }
  }
  // Text that ends in a break adds no empty last line: "a\n" gives one line.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string strip_chars(std::string s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string _first_desc(const std::string& path) {
  if (!is_file(path)) return "";
  // 2,000 characters are at most 8,000 bytes of UTF-8.
  auto raw = read_file(path, 8000);
  if (!raw) return "";
  // The byte limit can fall inside a character, so the text is sanitized before it is cut by
  // characters.
  std::string head = utf8_cut(utf8_sanitize(*raw), 2000);
  auto lines = split_lines(head);
  // A full pass for the description comes first, so it wins over a heading above it. It must start
  // its line, and an empty one ends the search with an empty result.
  for (auto line : lines) {
    if (starts_with(line, "description:")) {
      std::string v = trim(line.substr(12));
      // Double quotes go first, then single ones, so a value in single quotes inside double quotes
      // loses both, while the opposite nesting keeps its double quotes.
      return utf8_cut(strip_chars(strip_chars(v, "\""), "'"), 90);
    }
  }
  for (auto line : lines) {
    std::string s = trim(line);
    size_t text = s.find_first_not_of('#');
    // Heading marks go before quotes, so ## "Setup" gives Setup. A line of marks alone becomes
    // empty and is passed over, as is a front matter fence.
    s = strip_chars(trim(text == std::string::npos ? "" : s.substr(text)), "\"'");
    if (!s.empty() && !starts_with(s, "---")) return utf8_cut(s, 90);
  }
  return "";
}

std::map<std::string, CommandDef> _command_index() {
  std::map<std::string, CommandDef> index;
  scan_all([&](const std::string& name, const std::string& file) {
    // Testing the name first also avoids reading the files of later definitions that lose.
    if (!index.count(name)) index[name] = CommandDef{_first_desc(file), file};
    return false;
  });
  return index;
}

std::optional<std::string> command_file(const std::string& name) {
  std::optional<std::string> found;
  if (name.empty()) return found;
  scan_all([&](const std::string& n, const std::string& file) {
    if (n != name) return false;
    found = file;
    return true;
  });
  return found;
}

json list_commands() {
  auto index = _command_index();
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& [name, def] : index)
    rows.emplace_back(name, json{{"name", name}, {"desc", def.desc}, {"builtin", false}});
  for (const auto& b : BUILTIN_COMMANDS)
    if (!index.count(b.name)) rows.emplace_back(b.name, json{{"name", b.name}, {"desc", b.desc}, {"builtin", true}});
  // Built-ins were appended after the user's commands, so the rows need sorting again. No two
  // share a name, so the order is fully determined.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

}  // namespace quillory
