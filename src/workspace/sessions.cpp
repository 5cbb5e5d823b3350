#include "workspace/sessions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "accounts/multi.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

// Runs that the program starts itself to write files; their sessions are never listed.
const char* const INTERNAL_PREFIXES[] = {
    "다음 입력을 바탕으로 Claude Code 서브에이전트",
    "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md",
};

struct Transcript {
  std::string path;    // <projects folder>/<project>/<id>.jsonl
  size_t project = 0;  // index into the project names
  size_t name_at = 0;  // where the file name starts in `path`
  double mtime = 0;
  long long size = 0;
  std::string id() const { return path.substr(name_at, path.size() - name_at - 6); }
};

// Every `<project>/<id>.jsonl` directly in the projects folder; folders and files that cannot
// be read are skipped.
std::vector<Transcript> gather(const std::string& root, std::vector<std::string>& projects) {
  std::vector<Transcript> out;
  DIR* top = ::opendir(root.c_str());
  if (!top) return out;
  while (dirent* d = ::readdir(top)) {
    std::string project = d->d_name;
    if (project == "." || project == "..") continue;
    std::string dir = root + "/" + project + "/";
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DIR* in = ::opendir(dir.c_str());
    if (!in) continue;
    projects.push_back(project);
    // Relative to the open folder, so the kernel does not walk the whole path for every file.
    int fd = ::dirfd(in);
    while (dirent* f = ::readdir(in)) {
      std::string_view name = f->d_name;
      if (name.size() <= 6 || !ends_with(name, ".jsonl")) continue;
      if (::fstatat(fd, f->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back({dir + std::string(name), projects.size() - 1, dir.size(),
                     static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                     static_cast<long long>(st.st_size)});
    }
    ::closedir(in);
  }
  ::closedir(top);
  return out;
}

// A folder as the listing compares it: links resolved (as far as the path exists), in NFC.
std::string folder_key(const std::string& path) {
  fs::path p;
  if (auto r = real_path(path)) {
    p = *r;
  } else {
    std::error_code ec;
    fs::path a = fs::absolute(path, ec);
    p = (ec ? fs::path(path) : a).lexically_normal();
  }
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return nfc(s);
}

std::set<std::string> hidden_set() {
  std::set<std::string> out;
  json list = setting("hidden_sessions", json::array());
  if (list.is_array())
    for (auto& v : list)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

bool internal_run(const std::string& preview) {
  std::string p = ltrim(preview);
  for (const char* prefix : INTERNAL_PREFIXES)
    if (starts_with(p, prefix)) return true;
  return false;
}

}  // namespace

namespace {

std::mutex g_chat_mu;
// Ids marked in this run, by data folder: they stay known when the file cannot be written,
// and the many events of one run that carry the same id do not read the file again.
std::map<std::string, std::set<std::string>> g_chat_marked;

std::set<std::string> chat_ids_locked(const std::string& data_dir) {
  std::set<std::string> out = g_chat_marked[data_dir];
  auto text = read_file(fs::path(data_dir) / "chat_sessions.json");
  if (!text) return out;
  json v = parse_json_or(*text, json());
  if (v.is_array())
    for (auto& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

}  // namespace

std::set<std::string> chat_session_ids() {
  std::lock_guard lk(g_chat_mu);
  return chat_ids_locked(paths().DATA_DIR);
}

void _mark_chat_session(const std::string& sid) {
  if (sid.empty()) return;
  std::string dir = paths().DATA_DIR;
  std::lock_guard lk(g_chat_mu);
  auto& marked = g_chat_marked[dir];
  if (marked.count(sid)) return;
  std::set<std::string> ids = chat_ids_locked(dir);
  marked.insert(sid);
  if (!ids.insert(sid).second) return;
  json arr = json::array();
  for (const auto& id : ids) arr.push_back(id);
  write_file_atomic(fs::path(dir) / "chat_sessions.json", dump_json(arr), 0600);
}

json list_sessions(int limit, bool hide_dismissed, const std::string& q, std::optional<double> since,
                   std::optional<double> until) {
  std::vector<std::string> projects;
  std::vector<Transcript> all = gather(paths().PROJECTS_DIR, projects);
  // Newest first; the order of the small keys, not of the records.
  std::vector<std::pair<double, size_t>> order;
  order.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) order.emplace_back(all[i].mtime, i);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : all[a.second].path < all[b.second].path;
  });
  std::set<std::string> hidden, chat;
  if (hide_dismissed) {
    hidden = hidden_set();
    chat = chat_session_ids();
  }
  const std::string here = folder_key(WORKDIR());
  const std::string query = fold_lower(trim(q));
  // Many sessions share a folder: each distinct cwd is resolved once per listing.
  std::unordered_map<std::string, bool> same_folder;
  json out = json::array();
  for (const auto& [m, i] : order) {
    if (static_cast<int>(out.size()) >= limit) break;
    const Transcript& t = all[i];
    if (since && t.mtime < *since) continue;
    if (until && t.mtime > *until) continue;
    std::string id = t.id();
    if (hide_dismissed && (hidden.count(id) || chat.count(id))) continue;
    auto entry = peek_entry(t.path, t.mtime);  // held: another listing may replace the cache entry
    const SessionPeek& pk = *entry;
    if (!pk.cwd.empty()) {
      auto it = same_folder.find(pk.cwd);
      if (it == same_folder.end()) it = same_folder.emplace(pk.cwd, folder_key(pk.cwd) == here).first;
      if (!it->second) continue;
    }
    if (internal_run(pk.preview)) continue;
    if (!query.empty() && fold_lower(pk.preview).find(query) == std::string::npos &&
        !_file_contains(t.path, query))
      continue;
    out.push_back({{"project", projects[t.project]},
                   {"id", std::move(id)},
                   {"mtime", t.mtime},
                   {"size", t.size},
                   {"preview", pk.preview},
                   {"model", pk.model},
                   {"messages", pk.lines},
                   {"side", pk.side}});
  }
  return out;
}

json read_session(const std::string& project, const std::string& session_id) {
  json out = json::array();
  if (!is_bare_name(project) || !is_bare_name(session_id)) return out;
  std::string path = (fs::path(paths().PROJECTS_DIR) / project / (session_id + ".jsonl")).string();
  for (auto& m : _read_session_file(path))
    out.push_back({{"role", m.role}, {"text", m.text}, {"side", m.side}, {"sub", m.sub}});
  return out;
}

json session_continue_card(const std::string& /*project*/, const std::string& session_id, const std::string& text_in,
                           const std::string& model_in, const std::string& perm_in, const std::string& effort_in,
                           const std::string& account_in) {
  std::string text = trim(text_in);
  if (text.empty()) return {{"error", "이어서 진행할 내용을 입력하세요."}};
  // A resume of anything but a bare session id would hand a path to the CLI.
  if (!is_bare_name(session_id)) return {{"error", "이어서 진행할 세션을 찾을 수 없습니다."}};
  std::string model = model_in.empty() ? "sonnet" : model_in;
  std::string perm = is_perm_mode(perm_in) ? perm_in : "";
  std::string effort = is_effort(effort_in) ? effort_in : "";
  std::string account = _ma_account_of_session(session_id);
  std::string chosen = trim(account_in);
  // Another account takes the session only once its transcript is there; a failed copy
  // leaves the session where it is.
  if (_ma_enabled() && !chosen.empty() && (chosen == "main" || _ma_known_account(chosen)) && chosen != account &&
      !_ma_migrate_session(session_id, chosen).empty())
    account = chosen;
  std::string title = utf8_cut(collapse_ws(text), 60);
  if (title.empty()) title = "(제목 없음)";
  long long id = 0;
  {
    auto c = db();
    c.run("INSERT INTO cards (title, prompt, model, agent, status, workdir, permmode, depends_on, session_id, "
          "resume_sid, resume_input, effort, account, created_at) "
          "VALUES (?, ?, ?, '', 'todo', ?, ?, 0, ?, ?, ?, ?, ?, ?)",
          {title, text, model, WORKDIR(), perm, session_id, session_id, text, effort, account, now_seconds()});
    id = c.last_insert_id();
  }
  notify_todo();
  return {{"ok", true}, {"card_id", id}, {"title", title}};
}

json board_session_cards(std::optional<double> since, std::optional<double> until, const std::string& q) {
  json listed = list_sessions(200, true, q, since, until);
  std::set<std::string> held;
  {
    auto c = db();
    for (auto& r : c.query("SELECT session_id, resume_sid FROM cards"))
      for (const char* k : {"session_id", "resume_sid"})
        if (auto s = json_str(r, k); !s.empty()) held.insert(s);
  }
  json out = json::array();
  for (auto& s : listed)
    if (!held.count(json_str(s, "id"))) out.push_back(s);
  return out;
}

int _hide_sessions(const std::vector<std::string>& ids) {
  // Nothing new to hide: leave the settings file alone.
  std::set<std::string> known = hidden_set();
  bool any = false;
  for (auto& id : ids) any = any || (!id.empty() && !known.count(id));
  if (!any) return 0;

  int added = 0;
  settings_update([&](json& r) {
    std::set<std::string> hidden;
    auto it = r.find("hidden_sessions");
    if (it != r.end() && it->is_array())
      for (auto& v : *it)
        if (v.is_string()) hidden.insert(v.get<std::string>());
    for (auto& id : ids)
      if (!id.empty() && hidden.insert(id).second) ++added;
    if (added > 0) r["hidden_sessions"] = std::vector<std::string>(hidden.begin(), hidden.end());
  });
  return added;
}

bool hide_session(const std::string& sid) { return _hide_sessions({sid}) > 0; }

std::vector<std::string> visible_sessions_for_workdir() {
  std::vector<std::string> ids;
  for (auto& s : list_sessions(200, true)) ids.push_back(s["id"].get<std::string>());
  return ids;
}

}  // namespace quillory
