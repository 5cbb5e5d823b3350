#pragma once
#include "server/http.h"

namespace quillory {

// True when the request comes from the local user.
bool _is_local(const Ctx& ctx);
// True when the request may use the program.
bool _authed(const Ctx& ctx);
// Fills ctx.local and ctx.authed; answers refused requests itself (login page, 401, 403)
// and returns false for them.
bool access_check(Ctx& ctx, bool is_post);
// Whether the multiple-accounts feature is switched on (off until it exists).
bool multi_accounts_on();

}  // namespace quillory
