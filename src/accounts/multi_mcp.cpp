#include "accounts/multi_mcp.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/cli_setup.h"
#include "accounts/multi.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/process.h"
#include "util/pty.h"
#include "util/regex.h"
#include "util/strings.h"

namespace quillory {

namespace {

constexpr double MA_MCP_LIST_TTL = 60;
constexpr double MA_MCP_LOGIN_LIMIT = 600;
constexpr size_t MA_MCP_NAME_MAX = 40;

struct MaMcpListEntry {
  json list;
  double at = 0;
};
std::mutex _ma_mcp_list_lock;
std::map<std::string, MaMcpListEntry> _ma_mcp_list_cache;  // under _ma_mcp_list_lock

void ma_mcp_drop_list(const std::string& id) {
  std::lock_guard lk(_ma_mcp_list_lock);
  _ma_mcp_list_cache.erase(id);
}

// The one MCP login slot. `_ma_mcp_lock` serialises starts and guards the fields; the
// watcher takes it only to store the address.
struct MaMcpSlot {
  std::shared_ptr<PtyProcess> proc;
  unsigned long gen = 0;
  std::string url, aid, name;
  double started = 0;
};
std::mutex _ma_mcp_lock;
MaMcpSlot _MA_MCP;

ProcessOptions ma_cli_call(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {CLAUDE_BIN()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = WORKDIR();
  o.env_add = env;
  return o;
}

std::string ma_cli_failure(const RunResult& r, const char* fallback) {
  std::string t = trim(r.err);
  if (t.empty()) t = trim(r.out);
  if (t.empty()) t = fallback;
  return utf8_cut(t, 300);
}

}  // namespace

std::string _ma_mcp_login_address(const std::string& buf) {
  // The same address rule as the CLI's own login; a terminal's output may hold bytes that are
  // no text, and an address of nothing else is none.
  std::string url = utf8_sanitize(_login_url_in(buf));
  return url.size() > 8 ? url : "";
}

namespace {

void ma_mcp_watch(std::shared_ptr<PtyProcess> p, unsigned long gen, std::string id, double started) {
  std::string buf;
  bool found = false;
  while (p->alive() || p->primary_open()) {
    if (_ma_now() - started > MA_MCP_LOGIN_LIMIT) {
      p->kill_group(9);
      break;
    }
    auto r = p->read_for(buf, 2.0);
    if (r == PtyProcess::Read::ended) break;
    // Once the address is known the rest is only drained, not kept, for up to ten minutes.
    if (found) buf.clear();
    if (r != PtyProcess::Read::data || found) continue;
    std::string url = _ma_mcp_login_address(buf);
    if (url.empty()) continue;
    found = true;
    std::lock_guard lk(_ma_mcp_lock);
    if (_MA_MCP.gen == gen) _MA_MCP.url = url;
  }
  p->close_primary();
  ma_mcp_drop_list(id);
}

}  // namespace

json _ma_mcp_rows(const std::string& output) {
  // A control byte (a NUL among them) ends the address as a blank would.
  static const Regex line(R"(^(.+?):\s+(https?://[^\s\x00-\x1f\x7f]+)(?:\s+\(([^)]*)\))?\s+-\s+(.*)$)");
  const std::string prefix = json_str(settings_snapshot(), "ma_connector_prefix", "claude.ai ");
  json rows = json::array();
  for (auto& raw : split(utf8_sanitize(output), '\n')) {
    std::string l = trim(raw);
    auto m = line.full_match(l);
    if (!m) continue;
    std::string name(m->str(1)), status(m->str(4));
    rows.push_back({{"name", name},
                    {"url", std::string(m->str(2))},
                    {"type", std::string(m->str(3))},
                    {"claudeai", !prefix.empty() && starts_with(name, prefix)},
                    {"connected", contains(status, "✔") || contains(status, "Connected")},
                    {"needs_auth", contains(lower(status), "auth")}});
  }
  return rows;
}

json ma_mcp_list(const std::string& id) {
  auto env = _ma_cli_env(id);
  if (!env) return {{"error", "not found"}};
  {
    std::lock_guard lk(_ma_mcp_list_lock);
    auto it = _ma_mcp_list_cache.find(id);
    if (it != _ma_mcp_list_cache.end() && _ma_now() - it->second.at < MA_MCP_LIST_TTL) return it->second.list;
  }
  RunResult r;
  try {
    r = run_capture(ma_cli_call(*env, {"mcp", "list"}), 40);
  } catch (const std::exception& e) {
    return {{"error", std::string("list_failed: ") + e.what()}};
  }
  if (r.timed_out) return {{"error", "list_failed: timed out"}};
  json result = {{"servers", _ma_mcp_rows(r.out)}, {"fetched_at", now_seconds()}};
  std::lock_guard lk(_ma_mcp_list_lock);
  _ma_mcp_list_cache[id] = {result, _ma_now()};
  return result;
}

json ma_mcp_add(const std::string& id, const std::string& name, const std::string& url) {
  auto env = _ma_cli_env(id);
  if (!env) return {{"error", "not found"}};
  std::string clean;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') clean += c;
  clean = clean.substr(0, MA_MCP_NAME_MAX);
  std::string u = trim(url);
  bool url_ok = starts_with(u, "https://") && u.size() > 8;
  for (char c : u)
    if (std::isspace(static_cast<unsigned char>(c))) url_ok = false;
  if (clean.empty() || !url_ok) return {{"error", "name/url invalid"}};
  RunResult r;
  try {
    r = run_capture(ma_cli_call(*env, {"mcp", "add", "--scope", "user", "--transport", "http", clean, u}), 30);
  } catch (const std::exception& e) {
    ma_mcp_drop_list(id);
    return {{"error", e.what()}};
  }
  ma_mcp_drop_list(id);
  if (r.code == 0 && !r.timed_out) return {{"ok", true}, {"name", clean}};
  return {{"error", ma_cli_failure(r, "add failed")}};
}

json ma_mcp_remove(const std::string& id, const std::string& name) {
  auto env = _ma_cli_env(id);
  if (!env) return {{"error", "not found"}};
  RunResult r;
  try {
    r = run_capture(ma_cli_call(*env, {"mcp", "remove", trim(name), "-s", "user"}), 30);
  } catch (const std::exception& e) {
    ma_mcp_drop_list(id);
    return {{"error", e.what()}};
  }
  ma_mcp_drop_list(id);
  if (r.code == 0 && !r.timed_out) return {{"ok", true}};
  return {{"error", ma_cli_failure(r, "remove failed")}};
}

json ma_mcp_login(const std::string& id, const std::string& name) {
  std::string n = trim(name);
  if (n.empty()) return {{"error", "name required"}};
  auto env = _ma_cli_env(id);
  if (!env) return {{"error", "not found"}};
  std::shared_ptr<PtyProcess> p;
  unsigned long gen;
  double started = _ma_now();
  {
    std::lock_guard lk(_ma_mcp_lock);
    if (_MA_MCP.proc) _MA_MCP.proc->kill_group(9);  // one login at a time
    try {
      p = PtyProcess::spawn({CLAUDE_BIN(), "mcp", "login", n}, WORKDIR(), *env);
    } catch (const std::exception& e) {
      return {{"error", e.what()}};
    }
    _MA_MCP = {p, _MA_MCP.gen + 1, "", id, n, started};
    gen = _MA_MCP.gen;
  }
  std::thread(ma_mcp_watch, p, gen, id, started).detach();
  return {{"ok", true}};
}

json ma_mcp_login_status() {
  std::lock_guard lk(_ma_mcp_lock);
  if (!_MA_MCP.proc) return {{"running", false}, {"done", false}, {"url", ""}};
  bool running = _MA_MCP.proc->alive();
  return {{"running", running},
          {"done", !running},
          {"ok", !running && _MA_MCP.proc->exit_code() == 0},
          {"url", _MA_MCP.url},
          {"aid", _MA_MCP.aid},
          {"name", _MA_MCP.name}};
}

json ma_mcp_login_input(const std::string& text) {
  std::shared_ptr<PtyProcess> p;
  {
    std::lock_guard lk(_ma_mcp_lock);
    p = _MA_MCP.proc;
  }
  if (!p || !p->alive() || !p->primary_open()) return {{"error", "no login in progress"}};
  std::string error;
  if (!p->write(utf8_sanitize(trim(text)) + "\n", error)) return {{"error", error}};
  return {{"ok", true}};
}

int _ma_mcp_login_pid() {
  std::lock_guard lk(_ma_mcp_lock);
  return _MA_MCP.proc ? _MA_MCP.proc->pid() : 0;
}

void _ma_mcp_end_login() {
  std::shared_ptr<PtyProcess> p;
  {
    std::lock_guard lk(_ma_mcp_lock);
    p = std::move(_MA_MCP.proc);
    _MA_MCP = {nullptr, _MA_MCP.gen + 1, "", "", "", 0};
  }
  if (p) p->kill_group(9);
}

void _ma_mcp_forget_lists() {
  std::lock_guard lk(_ma_mcp_list_lock);
  _ma_mcp_list_cache.clear();
}

}  // namespace quillory
