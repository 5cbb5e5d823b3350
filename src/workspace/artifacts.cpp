#include "workspace/artifacts.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/settings.h"
#include "util/fs.h"
#include "util/regex.h"
#include "util/strings.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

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
  static const Regex re(
      "[\\w./\\-\\x{AC00}-\\x{D7A3}]+\\.(?:html|htm|pdf|png|jpg|jpeg|gif|webp|svg|csv|tsv|xlsx|xls|md|txt|json)",
      PCRE2_CASELESS);
  return re;
}

std::string lower_ext(const fs::path& p) { return lower(p.extension().string()); }

std::optional<fs::path> real_dir(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto r = real_path(dir);
  if (!r || !is_dir(*r)) return std::nullopt;
  return r;
}

// A regular file (after links) strictly inside `root`: its real path.
std::optional<fs::path> file_inside(const fs::path& candidate, const fs::path& root) {
  auto r = real_path(candidate);
  if (!r || !path_strictly_inside(*r, root)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*r, ec)) return std::nullopt;
  return r;
}

// Matches of `<base>/projects/*/<rest>` (depth 1) or `<base>/projects/*/*/<rest>` (depth 2),
// folders in name order.
void project_candidates(const fs::path& base, const std::string& rest, int depth, std::vector<fs::path>& out) {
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
    std::string rel = mentioned.substr(std::min(mentioned.find_first_not_of("./"), mentioned.size()));
    if (rel.empty()) return std::nullopt;
    cands.push_back(*base / rel);
    project_candidates(*base, rel, 1, cands);
    project_candidates(*base, rel, 2, cands);
    const std::string name = base->filename().string();
    for (const std::string& prefix : {"projects/" + name + "/", name + "/"}) {
      if (starts_with(rel, prefix)) {
        cands.push_back(*base / rel.substr(prefix.size()));
        break;
      }
    }
  }
  for (auto& c : cands)
    if (auto f = file_inside(c, *base)) return f->string();
  return std::nullopt;
}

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
  std::unordered_set<std::string> seen, tried;
  for (auto& m : mentions) {
    if (!tried.insert(m).second) continue;
    auto f = _resolve_artifact(m, base->string());
    if (!f || artifact_kind(*f).empty()) continue;
    if (uploads && path_strictly_inside(*f, *uploads)) continue;
    if (!seen.insert(*f).second) continue;
    list.push_back(entry_for(*f, *base));
  }
  return list;
}

json _artifacts(const std::string& session_id) {
  if (session_id.empty()) return json::array();
  auto found = _find_session_jsonl(session_id);
  if (found.empty()) return json::array();
  // Of several copies (accounts, moved projects) the most recently written one.
  std::string best;
  fs::file_time_type best_t{};
  for (auto& p : found) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    if (best.empty() || t > best_t) {
      best = p;
      best_t = t;
    }
  }
  if (best.empty()) return json::array();
  return artifacts_of_transcript(best);
}

json read_textfile(const std::string& path, size_t limit) {
  auto f = _safe_artifact(path);
  if (!f) return json{{"error", "파일을 찾을 수 없습니다."}};
  // At most four bytes per character: enough bytes for `limit` characters after bad bytes go.
  auto data = read_file(*f, limit > SIZE_MAX / 4 ? SIZE_MAX : limit * 4);
  if (!data) return json{{"error", "읽기 실패"}};
  return json{{"text", utf8_cut(utf8_sanitize(*data), limit)}};
}

}  // namespace quillory
