#include "server/config_routes.h"

#include "server/settings.h"
#include "util/fs.h"

namespace quillory {

json config_object(const Ctx&) {
  RunSettings rs = run_settings();
  json rec = settings_snapshot();
  const Paths& p = paths();
  std::string wd = WORKDIR();
  json recent = json::array();
  if (rec.contains("recent_workdirs") && rec["recent_workdirs"].is_array())
    for (auto& d : rec["recent_workdirs"])
      if (d.is_string() && is_dir(d.get<std::string>())) recent.push_back(d);
  return {
      {"workdir", wd},
      {"acct_confirmed", json_truthy(rec.value("acct_confirmed", json(false)))},
      {"claude_bin", CLAUDE_BIN()},
      {"concurrency", rs.CONCURRENCY},
      {"timeout", rs.TIMEOUT},
      {"filelock", false},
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
      {"main_agent", {{"label", "공용 (모델 직접)"}, {"color", ""}, {"shape", ""}}},
      {"cli_version", ""},
      {"pet", rs.PET_ENABLED},
      {"has_password", !json_str(rec, "access_password").empty()},
      {"lan_ip", ""},
      {"tunnel", {{"running", false}}},
      {"os", "mac"},
  };
}

void route_get_config(Ctx& ctx) { ctx.send_json(config_object(ctx)); }
void route_set_model(Ctx& ctx) { ctx.send_json(set_default_model(ctx.body.value("model", json("sonnet")))); }
void route_set_effort(Ctx& ctx) { ctx.send_json(set_default_effort(ctx.body.value("effort", json("high")))); }
void route_set_timeout(Ctx& ctx) { ctx.send_json(set_timeout(ctx.body.value("timeout", json()))); }
void route_set_concurrency(Ctx& ctx) { ctx.send_json(set_concurrency(ctx.body.value("n", json()))); }
void route_set_permmode(Ctx& ctx) { ctx.send_json(set_permmode(ctx.body.value("mode", json("std")))); }
void route_set_selfdev(Ctx& ctx) { ctx.send_json(set_selfdev(ctx.body.value("on", json(false)))); }

}  // namespace quillory
