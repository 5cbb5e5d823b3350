#pragma once
#include <optional>
#include <string>

#include "util/json.h"

namespace quillory {

// "stdio" for a definition that is not an object; else its `type`, its `transport`, "http"
// with a `url`, else "stdio".
std::string _mcp_transport(const ojson& def);
// The first key-like `env` value, else the first authorization-like `headers` value.
std::optional<std::string> _mcp_cred(const ojson& def);

// Rows `name`, `scope`, `transport`, `cred` (text or null): user, local, then project scope,
// the first definition of a name winning.
json list_mcp();
// `claude mcp remove` with the scope, then without it; the first that exits 0 wins.
json remove_mcp(const std::string& name, const std::string& scope);
// Puts "Bearer <token>" into the server's definition: its headers, or for a local process
// server its env's OPENAPI_MCP_HEADERS.
json auth_mcp(const std::string& name, const std::string& scope, const std::string& token);

}  // namespace quillory
