#include "server/session_routes.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "util/strings.h"
#include "workspace/conversation.h"
#include "workspace/sessions.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

const std::string SESSION_PREFIX = "/api/session/";
const std::string CONTINUE_SUFFIX = "/continue";

// A query number of seconds; anything that is not a number is ignored.
std::optional<double> seconds_query(const Ctx& ctx, const char* key) {
  std::string v = trim(ctx.query(key));
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// `{project}/{session id}` between the prefix and `suffix`, each segment URL-decoded; nullopt
// for any other number of segments.
std::optional<std::pair<std::string, std::string>> session_path(const Ctx& ctx, const std::string& suffix) {
  std::string rest = ctx.path.substr(SESSION_PREFIX.size(), ctx.path.size() - SESSION_PREFIX.size() - suffix.size());
  auto parts = split(rest, '/');
  if (parts.size() != 2) return std::nullopt;
  return std::make_pair(httplib::detail::decode_url(parts[0], false), httplib::detail::decode_url(parts[1], false));
}

}  // namespace

void route_list_sessions(Ctx& ctx) {
  auto since = seconds_query(ctx, "since"), until = seconds_query(ctx, "until");
  if (ctx.query("kanban") == "1") return ctx.send_json(board_session_cards(since, until, ctx.query("q")));
  ctx.send_json(list_sessions(200, false, ctx.query("q"), since, until));
}

void route_session_account(Ctx& ctx) {
  std::string sid = httplib::detail::decode_url(ctx.path.substr(std::string("/api/session-account/").size()), false);
  ctx.send_json({{"account", _ma_account_of_session(sid)}});
}

void route_read_session(Ctx& ctx) {
  auto p = session_path(ctx, "");
  if (!p) return ctx.send_error(404, "bad path");
  ctx.send_json(read_session(p->first, p->second));
}

void route_hide_session(Ctx& ctx) {
  ctx.send_json({{"ok", true}, {"hidden", _hide_sessions({json_str(ctx.body, "id")})}});
}

void route_continue_session(Ctx& ctx) {
  auto p = session_path(ctx, CONTINUE_SUFFIX);
  if (!p) return ctx.send_error(404, "bad path");
  const json& b = ctx.body;
  ctx.send_json(session_continue_card(p->first, p->second, json_str(b, "text"), json_str(b, "model"),
                                      json_str(b, "perm"), json_str(b, "effort"), json_str(b, "account")));
}

void route_card_conversation(Ctx& ctx) { ctx.send_json(card_conversation(ctx.path_id())); }

}  // namespace quillory
