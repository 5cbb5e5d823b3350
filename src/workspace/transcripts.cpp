#include "workspace/transcripts.h"

#include <cstdio>
#include <set>

#include "accounts/multi.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

bool bare_name(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find('\0') == std::string_view::npos;
}

std::vector<std::string> _ma_projects_dirs() {
  std::vector<std::string> dirs{paths().PROJECTS_DIR};
  if (!_ma_enabled()) return dirs;
  // With several accounts each configuration folder has its own projects folder; the same
  // real folder is never searched twice.
  std::set<std::string> seen;
  if (auto r = real_path(dirs[0])) seen.insert(r->string());
  for (auto& d : _ma_extra_projects_dirs()) {
    auto r = real_path(d);
    if (!r || !is_dir(*r) || !seen.insert(r->string()).second) continue;
    dirs.push_back(d);
  }
  return dirs;
}

std::vector<std::string> _find_session_jsonl(const std::string& session_id) {
  std::vector<std::string> found;
  if (!bare_name(session_id)) return found;
  const std::string file = session_id + ".jsonl";
  auto dirs = _ma_projects_dirs();
  std::error_code ec;
  for (auto& d : dirs) {
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / file;
      if (is_file(p)) found.push_back(p.string());
    }
    ec.clear();
  }
  if (!found.empty()) return found;
  for (auto& d : dirs) {
    for (fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == file && it->is_regular_file(ec)) found.push_back(it->path().string());
    }
    ec.clear();
  }
  return found;
}

bool for_each_transcript_line(const std::string& path,
                              const std::function<bool(std::string_view line)>& fn) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string line;
  char buf[65536];
  bool go = true;
  auto emit = [&]() {
    std::string clean = utf8_sanitize(line);
    line.clear();
    if (trim(clean).empty()) return true;
    return fn(clean);
  };
  while (go) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n && go; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + start, i - start);
      start = i + 1;
      go = emit();
    }
    if (go) line.append(buf + start, n - start);
  }
  if (go && !line.empty()) emit();
  std::fclose(f);
  return true;
}

}  // namespace quillory
