#include "server/access.h"

#include "accounts/multi.h"
#include "util/strings.h"

namespace quillory {

bool _is_local(const Ctx& ctx) {
  const std::string& peer = ctx.req.remote_addr;
  return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

bool _authed(const Ctx& ctx) { return _is_local(ctx); }

bool access_check(Ctx& ctx, bool is_post) {
  ctx.local = _is_local(ctx);
  ctx.authed = _authed(ctx);
  if (ctx.authed) return true;
  if (is_post)
    ctx.send_error(401, "auth required");
  else
    ctx.send(200, "<!doctype html><title>Quillory</title>", "text/html");
  return false;
}

bool multi_accounts_on() { return _ma_enabled(); }

}  // namespace quillory
