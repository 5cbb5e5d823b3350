#include "accounts/mcp.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "core/settings.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

namespace {

std::string mcp_claude_json_path() { return paths().HOME + "/.claude.json"; }
std::string mcp_project_mcp_path() { return WORKDIR() + "/.mcp.json"; }

std::string mcp_text_of(const ojson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The keys leading to a scope's server map inside its file.
std::vector<std::string> mcp_scope_steps(const std::string& scope) {
  if (scope == "local") return {"projects", WORKDIR(), "mcpServers"};
  return {"mcpServers"};
}

// The server map of one scope inside a file already read; null when absent or not an object.
const ojson* mcp_servers_in(const ojson& file, const std::string& scope) {
  const ojson* node = &file;
  for (auto& s : mcp_scope_steps(scope)) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(s);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node->is_object() ? node : nullptr;
}

// Writes a configuration file of the CLI that now holds a token: readable by its owner alone,
// whatever the file allowed before.
bool mcp_write_config(const std::string& path, const std::string& text, std::string& error) {
  errno = 0;
  if (write_file_in_place(path, text, 0600, 0700)) return true;
  error = errno ? std::strerror(errno) : "write failed";
  return false;
}

}  // namespace

std::string _mcp_transport(const ojson& def) {
  if (!def.is_object()) return "stdio";
  std::string t = mcp_text_of(def, "type");
  if (t.empty()) t = mcp_text_of(def, "transport");
  if (!t.empty()) return t;
  auto url = def.find("url");
  if (url != def.end() && !url->is_null() && !(url->is_string() && url->get<std::string>().empty())) return "http";
  return "stdio";
}

std::optional<std::string> _mcp_cred(const ojson& def) {
  if (!def.is_object()) return std::nullopt;
  auto env = def.find("env");
  if (env != def.end() && env->is_object())
    for (auto& [k, v] : env->items()) {
      std::string low = lower(k);
      if (v.is_string() && (contains(low, "key") || contains(low, "token") || contains(low, "secret") || contains(low, "password")))
        return v.get<std::string>();
    }
  auto headers = def.find("headers");
  if (headers != def.end() && headers->is_object())
    for (auto& [k, v] : headers->items()) {
      std::string low = lower(k);
      if (v.is_string() && (low == "authorization" || low == "x-api-key" || contains(low, "token")))
        return v.get<std::string>();
    }
  return std::nullopt;
}

json list_mcp() {
  ojson home = read_ordered_object(mcp_claude_json_path());
  ojson project = read_ordered_object(mcp_project_mcp_path());
  const std::pair<const char*, const ojson*> sources[] = {
      {"user", mcp_servers_in(home, "user")}, {"local", mcp_servers_in(home, "local")}, {"project", mcp_servers_in(project, "project")}};
  json rows = json::array();
  std::set<std::string> seen;
  for (auto& [scope, servers] : sources) {
    if (!servers) continue;
    for (auto& [name, def] : servers->items()) {
      if (!seen.insert(name).second) continue;
      auto cred = _mcp_cred(def);
      rows.push_back({{"name", name}, {"scope", scope}, {"transport", _mcp_transport(def)},
                      {"cred", cred ? json(*cred) : json(nullptr)}});
    }
  }
  return rows;
}

json remove_mcp(const std::string& name_in, const std::string& scope) {
  const std::string name = trim(name_in);
  if (name.empty()) return {{"ok", false}, {"error", "이름이 필요합니다."}};
  if (!claude_found()) return {{"ok", false}, {"error", "claude 실행 파일을 찾을 수 없습니다."}};
  std::vector<std::vector<std::string>> commands;
  if (scope == "user" || scope == "local" || scope == "project")
    commands.push_back({CLAUDE_BIN(), "mcp", "remove", name, "-s", scope});
  commands.push_back({CLAUDE_BIN(), "mcp", "remove", name});
  std::string last;
  for (auto& argv : commands) {
    ProcessOptions o;
    o.argv = argv;
    o.cwd = WORKDIR();
    try {
      RunResult r = run_capture(o, 30);
      if (r.timed_out) {
        last = "30초 안에 끝나지 않았습니다.";
        continue;
      }
      if (r.code == 0) return {{"ok", true}};
      last = trim(!trim(r.err).empty() ? r.err : r.out);
    } catch (const std::exception& e) {
      last = e.what();
    }
  }
  return {{"ok", false}, {"error", last.empty() ? std::string("삭제 실패") : utf8_cut(utf8_sanitize(last), 200)}};
}

json auth_mcp(const std::string& name_in, const std::string& scope, const std::string& token_in) {
  const std::string name = trim(name_in), token = trim(token_in);
  if (name.empty() || token.empty()) return {{"ok", false}, {"error", "이름과 토큰이 필요합니다."}};
  const std::string path = scope == "project" ? mcp_project_mcp_path() : mcp_claude_json_path();
  ojson file = read_ordered_object(path);
  const json not_found = {{"ok", false}, {"error", "MCP '" + name + "'를 찾을 수 없습니다."}};
  ojson* node = &file;
  for (auto& s : mcp_scope_steps(scope)) {
    if (!node->contains(s)) (*node)[s] = ojson::object();
    node = &(*node)[s];
    if (!node->is_object()) return not_found;
  }
  if (!node->contains(name) || !(*node)[name].is_object()) return not_found;
  ojson& server = (*node)[name];
  const std::string header = starts_with(token, "Bearer ") ? token : "Bearer " + token;
  const std::string transport = _mcp_transport(server);
  if (transport == "http" || transport == "sse" || server.contains("url")) {
    if (!server.contains("headers") || !server["headers"].is_object()) server["headers"] = ojson::object();
    server["headers"]["Authorization"] = header;
  } else {
    if (!server.contains("env") || !server["env"].is_object()) server["env"] = ojson::object();
    ojson& env = server["env"];
    auto old = env.find("OPENAPI_MCP_HEADERS");
    ojson inner = old != env.end() && old->is_string() ? parse_ordered_object(old->get<std::string>()) : ojson::object();
    inner["Authorization"] = header;
    env["OPENAPI_MCP_HEADERS"] = dump_ordered_json(inner);
  }
  std::string error;
  if (!mcp_write_config(path, dump_ordered_json(file, 2) + "\n", error)) return {{"ok", false}, {"error", error}};
  return {{"ok", true}, {"transport", transport}};
}

}  // namespace quillory
