#include "server/custom_routes.h"

#include "extensions/custom.h"

namespace quillory {

namespace {

const std::string CUSTOM_PREFIX = "/api/custom/";
const std::string X_PREFIX = "/api/x/";

}  // namespace

std::pair<std::string, std::string> split_custom_path(const std::string& rest) {
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {httplib::detail::decode_url(rest, false), ""};
  return {httplib::detail::decode_url(rest.substr(0, slash), false), rest.substr(slash + 1)};
}

void route_custom_bundle(Ctx& ctx) { ctx.send(200, custom_bundle_js(), "application/javascript"); }

void route_list_custom(Ctx& ctx) { ctx.send_json(list_custom()); }

void route_custom_link(Ctx& ctx) { ctx.send_json(link_session_to_custom(json_str(ctx.body, "session_id"))); }

void route_custom_toggle(Ctx& ctx) { ctx.send_json(custom_toggle(ctx.path_piece(CUSTOM_PREFIX, "/toggle"))); }

void route_custom_delete(Ctx& ctx) { ctx.send_json(custom_delete(ctx.path_piece(CUSTOM_PREFIX, "/delete"))); }

void route_custom_x(Ctx& ctx) {
  auto [id, subpath] = split_custom_path(ctx.path.substr(X_PREFIX.size()));
  bool get = ctx.req.method == "GET";
  json query = json::object();
  if (get)
    for (const auto& [k, v] : ctx.req.params) query[k].push_back(v);
  auto answer = custom_backend_dispatch(id, get ? "GET" : "POST", subpath, get ? json::object() : ctx.body, query);
  if (!answer) return ctx.send_error(404, "no custom backend");
  ctx.send_json(answer->second, answer->first);
}

}  // namespace quillory
