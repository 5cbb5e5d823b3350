#pragma once
#include <functional>
#include <string>

#include "util/json.h"

namespace quillory {

// True when `claude` is on the search path, or CLAUDE_BIN names an existing file.
bool _claude_installed();

// The login state as `claude auth status` reported it (its exit code and standard output):
// {authed, email, plan, org, method}. The credentials-file fallback is preflight's.
json _read_auth_status(int code, const std::string& out);

// {installed, authed, email, plan, org, method, claude_bin}.
json preflight();

// Starts `claude auth login --claudeai` in the background (CLAUDE_CONFIG_DIR = config_dir
// when given), ending an earlier login that still runs. {ok} or {ok: false, error}.
json claude_login(const std::string& config_dir = "");
// The login slot: {url, needs_code, running}; `running` turns false once the login's output
// ends, so the page can tell a login that ended without signing in from one still waiting.
json login_state();
// The code the sign-in page showed, sent to the running login. {ok} or {ok: false, error}.
json claude_login_code(const std::string& code);
// The sign-in address in a line of the login's output ("" when none), without the blanks and
// escape characters a terminal writer leaves after it.
std::string _login_url_in(const std::string& line);
// Whether a line of the login's output asks for a code to be pasted.
bool _asks_for_code(const std::string& line);
// Process id of the slot's login process (0 when none), for tests.
int login_pid();
// Ends the slot's login process, if it still runs (the program's end; tests).
void end_login();

// `claude auth logout`, then the CLI's credentials files removed. {ok: true}.
json claude_logout();
// Records that the first account check was completed. {ok: true}.
json set_account_confirmed();

// The install stream's lines, one emit each ({type: log|tick|done}); emit answers false once
// the reader has gone away, and the installation then runs to its end unreported.
void claude_install_stream(const std::function<bool(const json&)>& emit);

}  // namespace quillory
