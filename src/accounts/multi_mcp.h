#pragma once
#include <string>

#include "util/json.h"

namespace quillory {

// The MCP servers of one account, through the CLI run under that account's folder. An unknown
// account gives {error: "not found"}.

// {servers: [{name, url, type, claudeai, connected, needs_auth}], fetched_at} (60 s cache), or
// {error: "list_failed: …"}.
json ma_mcp_list(const std::string& id);
// The rows of `claude mcp list` output (servers with a web address only).
json _ma_mcp_rows(const std::string& output);
// The sign-in address in an MCP login's terminal output so far, "" when none yet.
std::string _ma_mcp_login_address(const std::string& output);
json ma_mcp_add(const std::string& id, const std::string& name, const std::string& url);
json ma_mcp_remove(const std::string& id, const std::string& name);
// Starts `claude mcp login <name>` on a pseudo-terminal, ending an earlier one that still
// runs; a watcher reads the sign-in address and ends the login after 600 s.
json ma_mcp_login(const std::string& id, const std::string& name);
// {running, done, url} and, once a login was started, {ok, aid, name}.
json ma_mcp_login_status();
// The address the browser was sent back to, typed into the login's terminal.
json ma_mcp_login_input(const std::string& text);
// Process id of the slot's login (0 when none), for tests.
int _ma_mcp_login_pid();
void _ma_mcp_forget_lists();
// Ends the slot's login process and empties the slot, as if no login was ever started (tests).
void _ma_mcp_end_login();

}  // namespace quillory
