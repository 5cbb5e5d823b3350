#include "engine/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>

#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/sessions.h"

namespace quillory {
namespace {

constexpr size_t LIVE_LOG_MAX = 120;
constexpr size_t LOG_SHOWN = 40;

struct LiveEntry {
  std::string tool, target;
  double ts = 0;
  long long n = 0;
};
struct GoalEntry {
  std::string cond, reason;
  int turns = 0;
  double ts = 0;
};
struct BgEntry {
  std::string agent;
  double ts = 0;
};
struct LogEntry {
  std::string key, agent, tool, target;
  double ts = 0;
};

std::map<std::string, LiveEntry> LIVE;
std::deque<LogEntry> LIVE_LOG;
std::map<std::string, GoalEntry> GOAL_LIVE;
std::map<std::string, std::string> DELEGATE;
std::map<std::string, std::vector<std::string>> DELEGATED;
std::map<std::string, BgEntry> BG_DELEGATE;
std::map<long long, std::shared_ptr<Process>> RUNNING_PROCS;
bool CHAT_ACTIVE = false;
// Grows with every change of the records above; keys the shared answer of the route.
uint64_t LIVE_VERSION = 0;

// What follows the last "/", as the page shows it ("" for a path that ends in "/").
std::string base_name(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string field(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// nearbyint follows the default rounding mode, which sends halves to the even neighbour.
long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

std::mutex& _live_lock() {
  static std::mutex m;
  return m;
}

std::string live_key(long long card_id) { return std::to_string(card_id); }

std::string _tool_target(const std::string& tool, const json& input) {
  if (tool == "NotebookEdit") {
    std::string nb = field(input, "notebook_path");
    return base_name(nb.empty() ? field(input, "file_path") : nb);
  }
  if (tool == "Read" || tool == "Edit" || tool == "Write") return base_name(field(input, "file_path"));
  if (tool == "Grep" || tool == "Glob") {
    std::string p = field(input, "pattern");
    return p.empty() ? field(input, "path") : p;
  }
  if (tool == "Bash") return utf8_cut(field(input, "command"), 40);
  if (tool == "WebFetch") return field(input, "url");
  if (tool == "WebSearch") return field(input, "query");
  if (tool == "Task" || tool == "Agent") {
    std::string s = field(input, "subagent_type");
    return s.empty() ? field(input, "description") : s;
  }
  return "";
}

void _set_live(const std::string& key, const std::string& agent, const std::string& tool,
               const std::string& target) {
  double now = now_seconds();
  std::lock_guard lk(_live_lock());
  LiveEntry& e = LIVE[key];
  e.tool = tool;
  e.target = target;
  e.ts = now;
  e.n += 1;
  LIVE_LOG.push_back(LogEntry{key, agent, tool, target, now});
  while (LIVE_LOG.size() > LIVE_LOG_MAX) LIVE_LOG.pop_front();
  ++LIVE_VERSION;
}

void _set_goal_live(const std::string& key, const std::string& cond, std::optional<int> turns,
                    std::optional<std::string> reason) {
  double now = now_seconds();
  std::lock_guard lk(_live_lock());
  auto it = GOAL_LIVE.find(key);
  if (it == GOAL_LIVE.end()) it = GOAL_LIVE.emplace(key, GoalEntry{"", "", 0, now}).first;
  it->second.cond = cond;
  if (turns) it->second.turns = *turns;
  if (reason) it->second.reason = *reason;
  it->second.ts = now;
  ++LIVE_VERSION;
}

void note_delegation(const std::string& key, const std::string& agent, bool background) {
  double now = now_seconds();
  std::lock_guard lk(_live_lock());
  DELEGATE[key] = agent;
  DELEGATED[key].push_back(agent);
  if (background) BG_DELEGATE[key] = BgEntry{agent, now};
  ++LIVE_VERSION;
}

void _clear_live(const std::string& key) {
  {
    std::lock_guard lk(_live_lock());
    LIVE.erase(key);
    DELEGATE.erase(key);
    DELEGATED.erase(key);
    BG_DELEGATE.erase(key);
    GOAL_LIVE.erase(key);
    if (auto n = parse_int(key)) RUNNING_PROCS.erase(*n);
    ++LIVE_VERSION;
  }
  if (!paths().DATA_DIR.empty()) {
    std::error_code ec;
    fs::remove(fs::path(paths().DATA_DIR) / "waiting" / key, ec);
  }
}

void set_chat_active(bool on) {
  std::lock_guard lk(_live_lock());
  CHAT_ACTIVE = on;
  ++LIVE_VERSION;
}

void register_proc(long long card_id, std::shared_ptr<Process> proc) {
  std::lock_guard lk(_live_lock());
  RUNNING_PROCS[card_id] = std::move(proc);
  ++LIVE_VERSION;
}

std::shared_ptr<Process> running_proc(long long card_id) {
  std::lock_guard lk(_live_lock());
  auto it = RUNNING_PROCS.find(card_id);
  return it == RUNNING_PROCS.end() ? nullptr : it->second;
}

bool kill_card_proc(long long card_id) {
  auto p = running_proc(card_id);
  if (!p) return false;
  p->kill_group(9);
  return true;
}

void kill_all_procs() {
  std::vector<std::shared_ptr<Process>> procs;
  {
    std::lock_guard lk(_live_lock());
    for (auto& [k, p] : RUNNING_PROCS) procs.push_back(p);
  }
  for (auto& p : procs) p->kill_group(9);
}

DelegationState delegation_state(const std::string& key) {
  std::lock_guard lk(_live_lock());
  DelegationState s;
  s.has_bg = BG_DELEGATE.count(key) > 0;
  auto it = DELEGATED.find(key);
  if (it != DELEGATED.end()) s.delegated = it->second;
  return s;
}

namespace {

// Plain copies of the records, taken under the lock.
struct Snapshot {
  uint64_t version = 0;
  std::vector<std::pair<std::string, LiveEntry>> live;
  std::vector<LogEntry> log;
  bool chat_active = false;
  std::vector<std::pair<std::string, std::string>> delegate;
  std::vector<std::pair<std::string, std::vector<std::string>>> delegated;
  std::vector<std::pair<long long, bool>> alive;
  std::vector<std::pair<std::string, BgEntry>> bg;
  std::vector<std::pair<std::string, GoalEntry>> goal;
};

// The runner collects its process's exit; the route only reads that flag, so a poll never
// calls waitpid.
bool proc_alive(const std::shared_ptr<Process>& p) { return p && !p->exited(); }

Snapshot take_snapshot() {
  Snapshot s;
  std::lock_guard lk(_live_lock());
  s.version = LIVE_VERSION;
  s.live.assign(LIVE.begin(), LIVE.end());
  size_t skip = LIVE_LOG.size() > LOG_SHOWN ? LIVE_LOG.size() - LOG_SHOWN : 0;
  s.log.assign(LIVE_LOG.begin() + static_cast<std::ptrdiff_t>(skip), LIVE_LOG.end());
  s.chat_active = CHAT_ACTIVE;
  s.delegate.assign(DELEGATE.begin(), DELEGATE.end());
  s.delegated.assign(DELEGATED.begin(), DELEGATED.end());
  for (auto& [k, p] : RUNNING_PROCS) s.alive.emplace_back(k, proc_alive(p));
  s.bg.assign(BG_DELEGATE.begin(), BG_DELEGATE.end());
  s.goal.assign(GOAL_LIVE.begin(), GOAL_LIVE.end());
  return s;
}

using Notes = std::vector<std::pair<std::string, std::string>>;

// Waiting notes of the running cards, by name. Notes are written by hook processes; they
// are read without a lock, and a note that vanishes meanwhile is simply not reported.
Notes read_waiting(const std::vector<std::pair<long long, bool>>& running) {
  Notes out;
  if (running.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(paths().DATA_DIR) / "waiting", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto id = parse_int(name);
    if (!id || live_key(*id) != name) continue;
    bool is_running = std::any_of(running.begin(), running.end(), [&](auto& r) { return r.first == *id; });
    if (!is_running) continue;
    if (auto text = read_file(it->path(), 4096)) out.emplace_back(std::move(name), trim(*text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The notes as last read, and what says they may still be current: the folder's change time
// (a note that appears or goes changes it) and the running cards. A change time within the
// clock's coarse tick of the read could hide a second change, so such a read is not kept;
// nor is one with an empty note (caught between its creation and its text). Notes are
// rewritten in place only with the same text while a card waits; they are read again once
// a second at the least.
struct NotesCache {
  bool valid = false;
  bool folder = false;
  timespec mtime{};
  std::vector<long long> running;
  Notes notes;
  double read_at = 0;
};
std::mutex g_notes_mu;
NotesCache g_notes;

Notes current_waiting(const std::vector<std::pair<long long, bool>>& alive) {
  if (alive.empty()) return {};
  std::vector<long long> running;
  running.reserve(alive.size());
  for (auto& [id, a] : alive) running.push_back(id);
  struct stat st{};
  bool folder = ::stat((paths().DATA_DIR + "/waiting").c_str(), &st) == 0;
  double now = mono_seconds();
  std::lock_guard lk(g_notes_mu);
  NotesCache& c = g_notes;
  bool same = c.valid && c.folder == folder && c.running == running && now - c.read_at < 1.0 &&
              (!folder || (c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec));
  if (same) return c.notes;
  Notes notes = folder ? read_waiting(alive) : Notes{};
  bool blank = std::any_of(notes.begin(), notes.end(), [](auto& n) { return n.second.empty(); });
  double changed = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  bool settled = !folder || now_seconds() - changed > 0.05;
  c = NotesCache{!blank && settled, folder, st.st_mtim, std::move(running), notes, now};
  return notes;
}

// Everything an answer depends on besides the records themselves (named by the version):
// the rounded idle seconds, the exit flags and the waiting notes.
struct EventsKey {
  uint64_t version = 0;
  std::vector<long long> idle;
  std::vector<std::pair<long long, bool>> alive;
  Notes waiting;
  bool operator==(const EventsKey&) const = default;
};

EventsKey key_of(const Snapshot& s, double now, Notes waiting) {
  EventsKey k{s.version, {}, s.alive, std::move(waiting)};
  for (auto& [name, e] : s.live) k.idle.push_back(round_half_even(now - e.ts));
  return k;
}

// The cheap form of key_of: only the version, times and exit flags are read under the lock.
EventsKey current_key(double now) {
  EventsKey k;
  {
    std::lock_guard lk(_live_lock());
    k.version = LIVE_VERSION;
    k.idle.reserve(LIVE.size());
    for (auto& [name, e] : LIVE) k.idle.push_back(round_half_even(now - e.ts));
    k.alive.reserve(RUNNING_PROCS.size());
    for (auto& [id, p] : RUNNING_PROCS) k.alive.emplace_back(id, proc_alive(p));
  }
  k.waiting = current_waiting(k.alive);
  return k;
}

// Built with emplace rather than initializer lists: several times cheaper.
json build_events(Snapshot s, double now, Notes waiting) {
  json o_live = json::object(), o_idle = json::object();
  for (auto& [k, e] : s.live) {
    json v = json::object();
    v.emplace("tool", std::move(e.tool));
    v.emplace("target", std::move(e.target));
    v.emplace("ts", e.ts);
    v.emplace("n", e.n);
    o_live.emplace(k, std::move(v));
    o_idle.emplace(k, round_half_even(now - e.ts));
  }
  json o_log = json::array();
  o_log.get_ref<json::array_t&>().reserve(s.log.size());
  for (auto& e : s.log) {
    json v = json::object();
    if (auto n = parse_int(e.key)) v.emplace("card_id", *n);
    else v.emplace("card_id", std::move(e.key));
    v.emplace("agent", std::move(e.agent));
    v.emplace("tool", std::move(e.tool));
    v.emplace("target", std::move(e.target));
    v.emplace("ts", e.ts);
    o_log.push_back(std::move(v));
  }
  json o_delegate = json::object();
  for (auto& [k, v] : s.delegate) o_delegate.emplace(k, std::move(v));
  json o_delegated = json::object();
  for (auto& [k, v] : s.delegated) o_delegated.emplace(k, std::move(v));
  json o_alive = json::object();
  for (auto& [k, alive] : s.alive) o_alive.emplace(live_key(k), alive);
  json o_bg = json::object();
  for (auto& [k, b] : s.bg) {
    json v = json::object();
    v.emplace("agent", std::move(b.agent));
    v.emplace("ts", b.ts);
    o_bg.emplace(k, std::move(v));
  }
  json o_goal = json::object();
  for (auto& [k, g] : s.goal) {
    json v = json::object();
    v.emplace("cond", std::move(g.cond));
    v.emplace("turns", g.turns);
    v.emplace("reason", std::move(g.reason));
    v.emplace("ts", g.ts);
    o_goal.emplace(k, std::move(v));
  }
  json o_waiting = json::object();
  for (auto& [k, v] : waiting) o_waiting.emplace(std::move(k), std::move(v));
  json out = json::object();
  out.emplace("live", std::move(o_live));
  out.emplace("log", std::move(o_log));
  out.emplace("chat_active", s.chat_active);
  out.emplace("delegate", std::move(o_delegate));
  out.emplace("delegated", std::move(o_delegated));
  out.emplace("alive", std::move(o_alive));
  out.emplace("idle", std::move(o_idle));
  out.emplace("bg", std::move(o_bg));
  out.emplace("waiting", std::move(o_waiting));
  out.emplace("goal", std::move(o_goal));
  return out;
}

// The answer text for one key, shared by every poll while the key holds.
struct EventsCache {
  EventsKey key;
  std::shared_ptr<const std::string> text;
  uint64_t gen = 0;
  double built = 0;  // monotonic time the records were copied
};
std::mutex g_events_mu;    // guards g_events
std::mutex g_events_build; // one build at a time
EventsCache g_events;

}  // namespace

json events_snapshot() {
  double now = now_seconds();
  Snapshot s = take_snapshot();
  Notes waiting = read_waiting(s.alive);
  return build_events(std::move(s), now, std::move(waiting));
}

EventsText events_cached() {
  double arrived = mono_seconds();
  EventsKey key = current_key(now_seconds());
  auto hit = [&](bool or_newer) -> std::optional<EventsText> {
    std::lock_guard lk(g_events_mu);
    if (g_events.text && (g_events.key == key || (or_newer && g_events.built >= arrived)))
      return EventsText{g_events.text, g_events.gen};
    return std::nullopt;
  };
  if (auto h = hit(false)) return *h;
  std::lock_guard build(g_events_build);
  // A text built while this poll waited shows the records as they were after it came in.
  if (auto h = hit(true)) return *h;
  double built = mono_seconds(), now = now_seconds();
  Snapshot s = take_snapshot();
  Notes waiting = current_waiting(s.alive);
  EventsKey k = key_of(s, now, waiting);
  auto text = std::make_shared<const std::string>(dump_json(build_events(std::move(s), now, std::move(waiting))));
  std::lock_guard lk(g_events_mu);
  if (g_events.text && *g_events.text == *text) text = g_events.text;
  else ++g_events.gen;
  g_events.key = std::move(k);
  g_events.text = text;
  g_events.built = built;
  return EventsText{text, g_events.gen};
}

void _chat_capture(const std::string& line) {
  std::string t = trim(line);
  if (t.empty()) return;
  json ev = parse_json_or(t, json());
  if (!ev.is_object()) return;
  _mark_chat_session(json_str(ev, "session_id"));
  if (json_str(ev, "type") != "assistant") return;
  auto msg = ev.find("message");
  if (msg == ev.end() || !msg->is_object()) return;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (auto& b : *content) {
    if (!b.is_object() || json_str(b, "type") != "tool_use") continue;
    std::string name = json_str(b, "name");
    _set_live("chat", "", name, _tool_target(name, b.value("input", json::object())));
  }
}

void reset_live_for_tests() {
  std::lock_guard lk(_live_lock());
  LIVE.clear();
  LIVE_LOG.clear();
  GOAL_LIVE.clear();
  DELEGATE.clear();
  DELEGATED.clear();
  BG_DELEGATE.clear();
  RUNNING_PROCS.clear();
  CHAT_ACTIVE = false;
  ++LIVE_VERSION;
}

void set_live_ts_for_tests(const std::string& key, double ts) {
  std::lock_guard lk(_live_lock());
  auto it = LIVE.find(key);
  if (it != LIVE.end()) it->second.ts = ts;
  ++LIVE_VERSION;
}

}  // namespace quillory
