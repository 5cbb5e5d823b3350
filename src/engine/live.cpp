#include "engine/live.h"

#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/strings.h"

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
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "NotebookEdit")
    return base_name(field(input, "file_path"));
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
}

void note_delegation(const std::string& key, const std::string& agent, bool background) {
  double now = now_seconds();
  std::lock_guard lk(_live_lock());
  DELEGATE[key] = agent;
  DELEGATED[key].push_back(agent);
  if (background) BG_DELEGATE[key] = BgEntry{agent, now};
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
  }
  if (!paths().DATA_DIR.empty()) {
    std::error_code ec;
    fs::remove(fs::path(paths().DATA_DIR) / "waiting" / key, ec);
  }
}

void set_chat_active(bool on) {
  std::lock_guard lk(_live_lock());
  CHAT_ACTIVE = on;
}

void register_proc(long long card_id, std::shared_ptr<Process> proc) {
  std::lock_guard lk(_live_lock());
  RUNNING_PROCS[card_id] = std::move(proc);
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

json events_snapshot() {
  // Only plain copies are made under the lock; the page polls this often from many
  // connections, so building the answer and polling the processes happen outside it.
  std::vector<std::pair<std::string, LiveEntry>> live;
  std::vector<LogEntry> log;
  bool chat_active = false;
  std::vector<std::pair<std::string, std::string>> delegate;
  std::vector<std::pair<std::string, std::vector<std::string>>> delegated;
  std::vector<std::pair<long long, std::shared_ptr<Process>>> procs;
  std::vector<std::pair<std::string, BgEntry>> bg;
  std::vector<std::pair<std::string, GoalEntry>> goal;
  {
    std::lock_guard lk(_live_lock());
    live.assign(LIVE.begin(), LIVE.end());
    size_t skip = LIVE_LOG.size() > LOG_SHOWN ? LIVE_LOG.size() - LOG_SHOWN : 0;
    log.assign(LIVE_LOG.begin() + static_cast<std::ptrdiff_t>(skip), LIVE_LOG.end());
    chat_active = CHAT_ACTIVE;
    delegate.assign(DELEGATE.begin(), DELEGATE.end());
    delegated.assign(DELEGATED.begin(), DELEGATED.end());
    procs.assign(RUNNING_PROCS.begin(), RUNNING_PROCS.end());
    bg.assign(BG_DELEGATE.begin(), BG_DELEGATE.end());
    goal.assign(GOAL_LIVE.begin(), GOAL_LIVE.end());
  }
  // Built with emplace rather than initializer lists: several times cheaper, and this
  // answer is rebuilt for every poll.
  double now = now_seconds();
  json o_live = json::object(), o_idle = json::object();
  for (auto& [k, e] : live) {
    json v = json::object();
    v.emplace("tool", std::move(e.tool));
    v.emplace("target", std::move(e.target));
    v.emplace("ts", e.ts);
    v.emplace("n", e.n);
    o_live.emplace(k, std::move(v));
    o_idle.emplace(k, round_half_even(now - e.ts));
  }
  json o_log = json::array();
  o_log.get_ref<json::array_t&>().reserve(log.size());
  for (auto& e : log) {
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
  for (auto& [k, v] : delegate) o_delegate.emplace(k, std::move(v));
  json o_delegated = json::object();
  for (auto& [k, v] : delegated) o_delegated.emplace(k, std::move(v));
  std::set<std::string> running;
  json o_alive = json::object();
  for (auto& [k, p] : procs) {
    std::string key = live_key(k);
    o_alive.emplace(key, p && p->alive());
    running.insert(std::move(key));
  }
  json o_bg = json::object();
  for (auto& [k, b] : bg) {
    json v = json::object();
    v.emplace("agent", std::move(b.agent));
    v.emplace("ts", b.ts);
    o_bg.emplace(k, std::move(v));
  }
  json o_goal = json::object();
  for (auto& [k, g] : goal) {
    json v = json::object();
    v.emplace("cond", std::move(g.cond));
    v.emplace("turns", g.turns);
    v.emplace("reason", std::move(g.reason));
    v.emplace("ts", g.ts);
    o_goal.emplace(k, std::move(v));
  }
  json o_waiting = json::object();
  if (!running.empty()) {
    // Notes are written by hook processes; read them without a lock and tolerate races.
    std::error_code ec;
    fs::directory_iterator it(fs::path(paths().DATA_DIR) / "waiting", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!running.count(name)) continue;
      // A note may vanish between listing and reading: then it is simply not reported.
      if (auto text = read_file(it->path(), 4096)) o_waiting.emplace(std::move(name), trim(*text));
    }
  }
  json out = json::object();
  out.emplace("live", std::move(o_live));
  out.emplace("log", std::move(o_log));
  out.emplace("chat_active", chat_active);
  out.emplace("delegate", std::move(o_delegate));
  out.emplace("delegated", std::move(o_delegated));
  out.emplace("alive", std::move(o_alive));
  out.emplace("idle", std::move(o_idle));
  out.emplace("bg", std::move(o_bg));
  out.emplace("waiting", std::move(o_waiting));
  out.emplace("goal", std::move(o_goal));
  return out;
}

void _chat_capture(const std::string& line) {
  std::string t = trim(line);
  if (t.empty()) return;
  json ev = parse_json_or(t, json());
  if (!ev.is_object()) return;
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
}

void set_live_ts_for_tests(const std::string& key, double ts) {
  std::lock_guard lk(_live_lock());
  auto it = LIVE.find(key);
  if (it != LIVE.end()) it->second.ts = ts;
}

}  // namespace quillory
