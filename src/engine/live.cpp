#include "engine/live.h"

#include <cmath>
#include <deque>
#include <map>

#include "server/settings.h"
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

std::map<std::string, LiveEntry> LIVE;
std::deque<json> LIVE_LOG;
std::map<std::string, GoalEntry> GOAL_LIVE;
std::map<std::string, std::string> DELEGATE;
std::map<std::string, std::vector<std::string>> DELEGATED;
std::map<std::string, BgEntry> BG_DELEGATE;
std::map<long long, std::shared_ptr<Process>> RUNNING_PROCS;
bool CHAT_ACTIVE = false;

std::string base_name(const std::string& p) {
  if (p.empty()) return "";
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string field(const json& input, const char* key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Python's round(): a half goes to the even neighbour.
long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

}  // namespace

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
  json card_id = key;
  if (auto n = parse_int(key)) card_id = *n;
  LIVE_LOG.push_back({{"card_id", card_id}, {"agent", agent}, {"tool", tool}, {"target", target}, {"ts", now}});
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
  json out = {{"live", json::object()},     {"log", json::array()},   {"chat_active", false},
              {"delegate", json::object()}, {"delegated", json::object()}, {"alive", json::object()},
              {"idle", json::object()},     {"bg", json::object()},    {"waiting", json::object()},
              {"goal", json::object()}};
  std::vector<long long> running;
  double now = now_seconds();
  {
    std::lock_guard lk(_live_lock());
    for (auto& [k, e] : LIVE) {
      out["live"][k] = {{"tool", e.tool}, {"target", e.target}, {"ts", e.ts}, {"n", e.n}};
      out["idle"][k] = round_half_even(now - e.ts);
    }
    size_t skip = LIVE_LOG.size() > LOG_SHOWN ? LIVE_LOG.size() - LOG_SHOWN : 0;
    for (size_t i = skip; i < LIVE_LOG.size(); ++i) out["log"].push_back(LIVE_LOG[i]);
    out["chat_active"] = CHAT_ACTIVE;
    for (auto& [k, v] : DELEGATE) out["delegate"][k] = v;
    for (auto& [k, v] : DELEGATED) out["delegated"][k] = v;
    for (auto& [k, p] : RUNNING_PROCS) {
      out["alive"][live_key(k)] = p && p->alive();
      running.push_back(k);
    }
    for (auto& [k, b] : BG_DELEGATE) out["bg"][k] = {{"agent", b.agent}, {"ts", b.ts}};
    for (auto& [k, g] : GOAL_LIVE)
      out["goal"][k] = {{"cond", g.cond}, {"turns", g.turns}, {"reason", g.reason}, {"ts", g.ts}};
  }
  // Notes are written by hook processes; read them outside the lock and tolerate races.
  std::error_code ec;
  fs::path wdir = fs::path(paths().DATA_DIR) / "waiting";
  for (long long id : running) {
    auto text = read_file(wdir / live_key(id), 4096);
    if (text) out["waiting"][live_key(id)] = trim(*text);
  }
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

}  // namespace quillory
