#include "server/config_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "accounts/models.h"
#include "core/settings.h"
#include "engine/card_notices.h"
#include "engine/tunnel.h"
#include "engine/hooks.h"
#include "server/access.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

const std::vector<std::string> LANGUAGES = {"ko", "en", "ja", "zh", "es", "pt", "fr", "de", "hi", "vi"};

std::string _lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  std::string out;
  std::string probe = json_str(settings_snapshot(), "lan_probe_ip");
  if (probe.empty()) probe = LAN_PROBE_IP;
  if (::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = buf;
    if (out == "0.0.0.0") out.clear();
  }
  ::close(fd);
  return out;
}

namespace {

json field(const Ctx& ctx, const char* key, const json& def) {
  auto it = ctx.body.find(key);
  return it == ctx.body.end() ? def : *it;
}

}  // namespace

json config_object(const Ctx&) {
  RunSettings rs = run_settings();
  json rec = settings_snapshot();
  const Paths& p = paths();
  std::string wd = WORKDIR();
  json recent = json::array();
  if (rec.contains("recent_workdirs") && rec["recent_workdirs"].is_array())
    for (auto& d : rec["recent_workdirs"])
      if (d.is_string() && is_dir(d.get<std::string>())) recent.push_back(d);
#ifdef _WIN32
  const char* os = "win";
#else
  const char* os = "mac";
#endif
  return {
      {"workdir", wd},
      {"acct_confirmed", json_truthy(rec.value("acct_confirmed", json(false)))},
      // Empty while the tool is missing, so the page can say it was not found.
      {"claude_bin", claude_found() ? CLAUDE_BIN() : std::string()},
      {"claude_found", claude_found()},
      {"concurrency", rs.CONCURRENCY},
      {"timeout", rs.TIMEOUT},
      {"filelock", filelock_on()},
      {"configured", !json_str(rec, "workdir").empty() && is_dir(wd)},
      {"recent_workdirs", recent},
      {"home", p.HOME},
      {"selfdev", rs.SELFDEV},
      {"base", p.BASE},
      {"permmode", rs.PERMMODE},
      {"model", rs.DEFAULT_MODEL},
      {"models", rs.MODELS},
      {"effort", rs.DEFAULT_EFFORT},
      {"version", APP_VERSION},
      {"language", json_str(rec, "language")},
      {"main_agent", _main_agent_cfg()},
      {"cli_version", cli_version_cached()},
      {"pet", rs.PET_ENABLED},
      {"notify_cards", notify_cards_on()},
      {"has_password", !json_str(rec, "access_password").empty()},
      {"remote_hosts", stored_remote_hosts(rec.value("remote_hosts", json()))},
      {"lan_ip", _lan_ip()},
      {"tunnel", tunnel_status()},
      {"os", os},
  };
}

void route_get_config(Ctx& ctx) { ctx.send_json(config_object(ctx)); }
void route_set_model(Ctx& ctx) { ctx.send_json(set_default_model(field(ctx, "model", "sonnet"))); }
void route_set_effort(Ctx& ctx) { ctx.send_json(set_default_effort(field(ctx, "effort", "high"))); }
void route_set_timeout(Ctx& ctx) { ctx.send_json(set_timeout(field(ctx, "timeout", nullptr))); }
void route_set_concurrency(Ctx& ctx) { ctx.send_json(set_concurrency(field(ctx, "n", nullptr))); }
void route_set_permmode(Ctx& ctx) { ctx.send_json(set_permmode(field(ctx, "mode", "std"))); }
void route_set_selfdev(Ctx& ctx) { ctx.send_json(set_selfdev(field(ctx, "on", false))); }

void route_set_remote_hosts(Ctx& ctx) {
  json v = field(ctx, "hosts", json::array());
  // The page sends a list; one text of names split by commas or blanks is taken too.
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    for (char& c : text)
      if (c == ',' || c == '\n' || c == '\r' || c == '\t') c = ' ';
    v = json::array();
    for (auto& part : split(text, ' '))
      if (!part.empty()) v.push_back(part);
  }
  if (!v.is_array() || v.size() > MAX_REMOTE_HOSTS) {
    ctx.send_json({{"ok", false}, {"error", "호스트 이름 목록이 올바르지 않습니다."}});
    return;
  }
  json hosts = json::array();
  for (const auto& h : v) {
    std::string text = h.is_string() ? trim(h.get<std::string>()) : dump_json(h);
    if (text.empty()) continue;
    auto name = h.is_string() ? remote_host_name(text) : std::nullopt;
    if (!name) {
      ctx.send_json({{"ok", false}, {"error", "올바른 호스트 이름이 아닙니다: " + text}});
      return;
    }
    if (std::find(hosts.begin(), hosts.end(), *name) == hosts.end()) hosts.push_back(*name);
  }
  settings_update([&](json& r) { r["remote_hosts"] = hosts; });
  ctx.send_json({{"ok", true}, {"remote_hosts", hosts}});
}

void route_set_language(Ctx& ctx) {
  json v = field(ctx, "lang", "");
  std::string lang = trim(v.is_string() ? v.get<std::string>() : "");
  if (std::find(LANGUAGES.begin(), LANGUAGES.end(), lang) == LANGUAGES.end()) {
    ctx.send_json({{"ok", false}, {"error", "bad lang"}}, 400);
    return;
  }
  settings_update([&](json& r) { r["language"] = lang; });
  ctx.send_json({{"ok", true}, {"lang", lang}});
}

}  // namespace quillory
