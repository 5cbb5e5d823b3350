/*
 * Finds the files a session transcript mentions, reads them as text and lets the CLI change a
 * selected passage in one. Mentions come from file-writing tool calls and from names in text
 * blocks; each is resolved to a real path inside the working folder before it is listed. Editing
 * first narrows the path through _safe_artifact and _editable_artifact, then holds a lock for that
 * file while it makes a backup and runs the CLI. Undo takes the same lock and restores from that
 * backup.
 */
#include "workspace/artifacts.h"

// Must be defined before the header below, which uses it to choose the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/settings.h"
#include "engine/claude_cli.h"
#include "util/fs.h"
#include "util/regex.h"
#include "util/strings.h"
#include "workspace/agent_authoring.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

// Keys are lower case with the dot, matching what lower_ext returns. The table also acts as a
// filter: an extension missing here has no kind and its file is never listed as an artifact.
const std::map<std::string, std::string, std::less<>>& kinds() {
  static const std::map<std::string, std::string, std::less<>> k = {
      {".html", "html"}, {".htm", "html"}, {".png", "image"}, {".jpg", "image"}, {".jpeg", "image"},
      {".gif", "image"}, {".webp", "image"}, {".svg", "image"}, {".pdf", "pdf"},  {".csv", "csv"},
      {".tsv", "csv"},   {".xlsx", "xlsx"}, {".xls", "xlsx"},  {".md", "text"},   {".txt", "text"},
      {".json", "text"},
  };
  return k;
}

// Longer extensions first within each shared stem (html/htm, xlsx/xls), so the longest name wins.
const Regex& name_pattern() {
  // The \x{AC00}-\x{D7A3} range is the Hangul syllables, so Korean file names match. Spaces end a
  // name, and nothing is required after the extension: "a.jsonl" yields "a.json". Matches are
  // therefore only candidates until _resolve_artifact finds a file.
  static const Regex re(
      "[\\w./\\-\\x{AC00}-\\x{D7A3}]+\\.(?:html|htm|pdf|png|jpg|jpeg|gif|webp|svg|csv|tsv|xlsx|xls|md|txt|json)",
      PCRE2_CASELESS);
  return re;
}

std::string lower_ext(const fs::path& p) { return lower(p.extension().string()); }

// The root is resolved too, because file_inside compares it with resolved paths; a root reached
// through a link would otherwise match nothing.
std::optional<fs::path> real_dir(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto r = real_path(dir);
  if (!r || !is_dir(*r)) return std::nullopt;
  return r;
}

// A regular file (after links) strictly inside `root`: its real path.
std::optional<fs::path> file_inside(const fs::path& candidate, const fs::path& root) {
  // Links are followed before the containment test, so a link inside the root that leads outside
  // is refused.
  auto r = real_path(candidate);
  if (!r || !path_strictly_inside(*r, root)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*r, ec)) return std::nullopt;
  return r;
}

// Matches of `<base>/projects/*/<rest>` (depth 1) or `<base>/projects/*/*/<rest>` (depth 2),
// folders in name order.
void project_candidates(const fs::path& base, const std::string& rest, int depth, std::vector<fs::path>& out) {
  // Each pass replaces the current folders with their subfolders. Starting from `projects`, depth
  // 1 gives projects/a/rest and depth 2 gives projects/a/b/rest. The results are not checked for
  // existence.
  std::vector<fs::path> level{base / "projects"};
  for (int d = 0; d < depth; ++d) {
    std::vector<fs::path> next;
    for (auto& dir : level) {
      std::vector<fs::path> subs;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) subs.push_back(it->path());
      }
      std::sort(subs.begin(), subs.end());
      next.insert(next.end(), subs.begin(), subs.end());
    }
    level = std::move(next);
  }
  for (auto& dir : level) out.push_back(dir / rest);
}

// Needs a path whose extension is in kinds(), as the lookup result is used without a test;
// artifacts_of_transcript checks artifact_kind first. Both paths must be resolved for the relative
// one to come out right.
json entry_for(const fs::path& real, const fs::path& base) {
  std::error_code ec;
  auto size = fs::file_size(real, ec);
  std::string ext = lower_ext(real);
  return json{{"path", real.string()},
              {"rel", real.lexically_relative(base).string()},
              {"name", real.filename().string()},
              {"type", kinds().find(ext)->second},
              {"ext", ext},
              {"size", ec ? 0 : static_cast<long long>(size)}};
}

const std::set<std::string, std::less<>> WRITE_TOOLS = {"Write", "Edit", "MultiEdit", "NotebookEdit"};

// Collects paths in the order of the content blocks. Records of another shape add nothing, so
// callers can pass in a failed parse as null.
void mentions_of_record(const json& rec, std::vector<std::string>& out) {
  if (!rec.is_object()) return;
  auto m = rec.find("message");
  if (m == rec.end() || !m->is_object()) return;
  auto c = m->find("content");
  if (c == m->end() || !c->is_array()) return;
  for (auto& b : *c) {
    if (!b.is_object()) continue;
    std::string type = json_str(b, "type");
    if (type == "tool_use") {
      if (!WRITE_TOOLS.count(json_str(b, "name"))) continue;
      auto in = b.find("input");
      if (in == b.end() || !in->is_object()) continue;
      std::string p = json_str(*in, "file_path");
      // Notebook edits carry their path in a field of its own, tried when `file_path` is empty.
      if (p.empty()) p = json_str(*in, "notebook_path");
      if (!p.empty()) out.push_back(p);
    } else if (type == "text") {
      auto t = b.find("text");
      if (t == b.end() || !t->is_string()) continue;
      for (auto& s : mentioned_paths(t->get_ref<const std::string&>())) out.push_back(std::move(s));
    }
  }
}

}  // namespace

std::string artifact_kind(std::string_view path) {
  auto it = kinds().find(lower_ext(fs::path(std::string(path))));
  return it == kinds().end() ? std::string() : it->second;
}

std::vector<std::string> mentioned_paths(std::string_view text) {
  std::vector<std::string> out;
  name_pattern().for_each(text, [&](const RegexMatch& m) {
    out.emplace_back(m.str());
    return true;
  });
  return out;
}

// Returns the resolved path, and callers should go on with that one rather than their input. A NUL
// is refused because system calls would stop reading the path there and see a different name.
std::optional<std::string> _safe_artifact(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  for (const std::string& root : {WORKDIR(), paths().UPLOADS_DIR}) {
    auto r = real_dir(root);
    if (!r) continue;
    if (auto f = file_inside(path, *r)) return f->string();
  }
  return std::nullopt;
}

std::optional<std::string> _resolve_artifact(const std::string& mentioned, const std::string& base_in) {
  if (mentioned.empty() || mentioned.find('\0') != std::string::npos) return std::nullopt;
  auto base = real_dir(base_in);
  if (!base) return std::nullopt;
  std::vector<fs::path> cands;
  if (mentioned[0] == '/') {
    cands.emplace_back(mentioned);
  } else {
    // Drops leading dots and slashes, so "./out/a.png" becomes "out/a.png". The min covers a
    // mention made only of such characters, where the search returns npos and the rest is empty.
    std::string rel = mentioned.substr(std::min(mentioned.find_first_not_of("./"), mentioned.size()));
    if (rel.empty()) return std::nullopt;
    cands.push_back(*base / rel);
    project_candidates(*base, rel, 1, cands);
    project_candidates(*base, rel, 2, cands);
    const std::string name = base->filename().string();
    // Covers mentions that repeat the working folder's own name. With a base folder called shop,
    // both "projects/shop/a.png" and "shop/a.png" also try "a.png" directly under it.
    for (const std::string& prefix : {"projects/" + name + "/", name + "/"}) {
      if (starts_with(rel, prefix)) {
        cands.push_back(*base / rel.substr(prefix.size()));
        break;
      }
    }
  }
  // The first candidate that is a real file wins, so a file directly under the base comes before
  // one in a project folder.
  for (auto& c : cands)
    if (auto f = file_inside(c, *base)) return f->string();
  return std::nullopt;
}

// Lists files in the order they were first mentioned. A missing working folder or an unreadable
// transcript gives an empty array, not an error.
json artifacts_of_transcript(const std::string& transcript_path) {
  json list = json::array();
  auto base = real_dir(WORKDIR());
  if (!base) return list;
  std::vector<std::string> mentions;
  bool read = for_each_transcript_line(transcript_path, [&](std::string_view line) {
    // Most lines are tool results and progress; a line naming no file and holding no text
    // block is never parsed.
    if (line.find("\"text\"") == std::string_view::npos && line.find("\"tool_use\"") == std::string_view::npos)
      return true;
    mentions_of_record(parse_json_or(line, nullptr), mentions);
    return true;
  });
  if (!read) return list;
  auto uploads = real_dir(paths().UPLOADS_DIR);
  // `tried` saves repeated disk lookups for the same text; `seen` catches different spellings of
  // one file, such as "a.md" and "./a.md".
  std::unordered_set<std::string> seen, tried;
  for (auto& m : mentions) {
    if (!tried.insert(m).second) continue;
    auto f = _resolve_artifact(m, base->string());
    if (!f || artifact_kind(*f).empty()) continue;
    // Files in the uploads folder are left out even when that folder lies inside the working
    // folder.
    if (uploads && path_strictly_inside(*f, *uploads)) continue;
    if (!seen.insert(*f).second) continue;
    list.push_back(entry_for(*f, *base));
  }
  return list;
}

json _artifacts(const std::string& session_id) {
  if (session_id.empty()) return json::array();
  std::string best = _newest_session_jsonl(session_id);
  return best.empty() ? json::array() : artifacts_of_transcript(best);
}

// `limit` counts characters. The byte count saturates at SIZE_MAX because four times a very large
// limit would wrap to a small number.
json read_textfile(const std::string& path, size_t limit) {
  auto f = _safe_artifact(path);
  if (!f) return json{{"error", "파일을 찾을 수 없습니다."}};
  // At most four bytes per character: enough bytes for `limit` characters after bad bytes go.
  auto data = read_file(*f, limit > SIZE_MAX / 4 ? SIZE_MAX : limit * 4);
  if (!data) return json{{"error", "읽기 실패"}};
  return json{{"text", utf8_cut(utf8_sanitize(*data), limit)}};
}

namespace {

// Ends with the heading for the file path, so edit_prompt has to append the path directly after
// it.
const char* const EDIT_PROMPT_HEAD =
    "너는 문서 부분 수정기다. 아래 파일에서 '사용자가 선택한 부분'만 지시대로 고쳐라.\n"
    "절대 규칙:\n"
    "1) 선택한 부분(과 그 의미에 해당하는 곳)만 수정한다. 다른 부분·서식·구조·길이는 그대로 둔다.\n"
    "2) 파일을 직접 편집(Edit 도구)해 저장한다. 새 파일 생성·전체 재작성 금지.\n"
    "3) 선택 텍스트는 화면에 보이던 글자라 원본의 마크다운 기호/HTML 태그와 다를 수 있다. 원본에서 그 내용에 해당하는 "
    "위치를 찾아 최소 범위로 고쳐라.\n"
    "4) 끝나면 무엇을 어떻게 바꿨는지 딱 한 줄로 보고하라.\n"
    "\n"
    "[파일 경로]\n";

// In seconds. The file's lock is held during the run, so another edit or undo of the same file may
// wait this long.
constexpr double EDIT_TIMEOUT_S = 300;

const std::set<std::string, std::less<>> EDITABLE_EXTS = {".md", ".markdown", ".txt", ".htm", ".html"};

// Backup, edit and undo of one file take turns: a second edit waits for the first instead
// of replacing the backup the first one made. Entries live while someone holds or waits.
struct PathLocks {
  // Guards only the map and its counters, never the work on a file.
  std::mutex mu;
  // For each path, the mutex and the number of guards holding or waiting for it.
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks;
};
PathLocks& path_locks() {
  static PathLocks p;
  return p;
}

// Locks by the exact path string, so it must be given the resolved path from _editable_artifact;
// two spellings of one file would take two different locks.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : path_(path) {
    auto& pl = path_locks();
    {
      std::lock_guard lk(pl.mu);
      auto& e = pl.locks[path_];
      if (!e.first) e.first = std::make_shared<std::mutex>();
      // Counted before waiting starts, so the current holder cannot erase the entry while others
      // still queue on its mutex.
      ++e.second;
      mu_ = e.first;
    }
    // Taken after `mu` is released. Waiting here with `mu` held would block guards for other files
    // and also the holder's destructor, which needs `mu` to finish.
    mu_->lock();
  }
  ~PathGuard() {
    mu_->unlock();
    auto& pl = path_locks();
    std::lock_guard lk(pl.mu);
    // The last guard to leave removes the entry, which keeps the map from growing with each file
    // ever edited.
    auto it = pl.locks.find(path_);
    if (it != pl.locks.end() && --it->second.second == 0) pl.locks.erase(it);
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string path_;
  std::shared_ptr<std::mutex> mu_;
};

std::string backup_path(const std::string& path) { return path + ".zembak"; }

// Copies `from` over `to` with its access and modification times; the system's message on
// failure. A link or other entry at `to` is replaced, never written through.
std::optional<std::string> copy_with_times(const std::string& from, const std::string& to) {
  // The times are read before the copy, since reading the source can change its access time.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
  std::error_code ec;
  // symlink_status looks at the entry itself, not at what a link points to, which is how a link at
  // `to` is noticed.
  auto ls = fs::symlink_status(to, ec);
  if (!ec && fs::exists(ls) && !fs::is_regular_file(ls)) {
    fs::remove(to, ec);
    if (ec) return ec.message();
  }
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

json make_backup(const std::string& file) {
  if (auto err = copy_with_times(file, backup_path(file))) return json{{"ok", false}, {"error", "백업 실패: " + *err}};
  return json{{"ok", true}};
}

// The selection is cut to 4000 characters here, while the caller has already cut the context. An
// empty context leaves out its whole section.
std::string edit_prompt(const std::string& path, const std::string& selected, const std::string& context,
                        const std::string& instruction) {
  std::string p = EDIT_PROMPT_HEAD + path + "\n\n[사용자가 선택한 부분(보이는 텍스트)]\n" + utf8_cut(selected, 4000) + "\n\n";
  if (!context.empty()) p += "[선택 부분의 맥락]\n" + context + "\n\n";
  p += "[수정 지시]\n" + instruction + "\n";
  return p;
}

json edit_failure(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

}  // namespace

// Returns either the resolved path with an empty reason, or no path and the message to show.
std::pair<std::optional<std::string>, std::string> _editable_artifact(const std::string& path) {
  auto f = _safe_artifact(path);
  if (!f) return {std::nullopt, "작업폴더 안의 파일이 아닙니다."};
  if (auto wd = real_dir(WORKDIR()); wd && path_strictly_inside(*f, *wd)) {
    // Checks each part of the path, not just the file name, so "a/.git/b.md" is refused because of
    // its middle folder.
    for (auto& seg : fs::path(*f).lexically_relative(*wd))
      if (starts_with(seg.string(), ".")) return {std::nullopt, "보호된(.) 경로는 편집할 수 없습니다."};
  }
  if (!EDITABLE_EXTS.count(lower_ext(*f))) return {std::nullopt, "마크다운·텍스트·HTML 파일만 부분 수정할 수 있습니다."};
  return {*f, ""};
}

json backup_artifact(const std::string& path) {
  auto [file, why] = _editable_artifact(path);
  if (!file) return edit_failure(why);
  PathGuard g(*file);
  return make_backup(*file);
}

// Goes back one step only: the backup is removed after restoring, so a second undo finds none
// until another backup is made.
json undo_artifact_edit(const std::string& path) {
  auto [file, why] = _editable_artifact(path);
  if (!file) return edit_failure(why);
  PathGuard g(*file);
  const std::string bak = backup_path(*file);
  std::error_code ec;
  // The status is taken without following links, so only a regular file counts as a backup.
  if (!fs::is_regular_file(fs::symlink_status(bak, ec))) return edit_failure("되돌릴 백업이 없습니다.");
  if (auto err = copy_with_times(bak, *file)) return edit_failure("복원 실패: " + *err);
  fs::remove(bak, ec);
  if (ec) return edit_failure("복원 실패: " + ec.message());
  return json{{"ok", true}};
}

// The CLI changes the file on disk itself; this function only prepares the backup and reports the
// outcome. Input checks come before the lock and the backup, so a refused request does not replace
// an earlier backup. After a failed run the backup stays, and undo_artifact_edit can bring back
// the content from before it.
json edit_artifact_region(const std::string& path, const std::string& selected_in, const std::string& context_in,
                          const std::string& instruction_in, const std::string& model) {
  auto [file, why] = _editable_artifact(path);
  if (!file) return edit_failure(why);
  const std::string selected = trim(selected_in), instruction = trim(instruction_in);
  if (selected.empty() || instruction.empty()) return edit_failure("선택 영역과 수정 지시가 모두 필요합니다.");
  if (!claude_found()) return edit_failure("claude 실행 파일을 찾을 수 없습니다.");
  PathGuard g(*file);
  // Without a backup nothing is run, because the edit could not be undone.
  if (json b = make_backup(*file); !b["ok"].get<bool>()) return b;
  const std::string context = utf8_cut(trim(context_in), 2000);
  RunResult rr;
  try {
    rr = run_print(edit_prompt(*file, selected, context, instruction),
                   {"--output-format", "json", "--model", _model_arg(model), "--permission-mode", "bypassPermissions",
                    "--add-dir", WORKDIR()},
                   EDIT_TIMEOUT_S);
  } catch (const std::exception& e) {
    return edit_failure(std::string("실행 실패/시간초과: ") + utf8_sanitize(e.what()));
  }
  // Tested before the exit code so that a timeout gets its own message.
  if (rr.timed_out) return edit_failure("실행 실패/시간초과: 시간 초과");
  if (rr.code != 0) {
    std::string err = trim(utf8_sanitize(rr.err));
    return edit_failure(utf8_cut(err.empty() ? "수정 실패" : err, 300));
  }
  // Success is decided by the exit code above. Output that is not a JSON object, or has no
  // `result`, only means that a standard sentence replaces the report.
  json out = parse_json_or(rr.out, nullptr);
  std::string result = out.is_object() ? trim(utf8_sanitize(json_str(out, "result"))) : "";
  return json{{"ok", true}, {"result", utf8_cut(result.empty() ? "수정을 반영했습니다." : result, 500)}};
}

}  // namespace quillory
