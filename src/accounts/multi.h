#pragma once
#include <map>
#include <string>

namespace quillory {

// Whether several CLI accounts are switched on.
bool _ma_enabled();
// Extra environment for a run under `account` ("" or "main": the main account).
std::map<std::string, std::string> _ma_env(const std::string& account);
// Makes the main account's sessions visible to a run of another configuration folder.
void link_main_sessions();

}  // namespace quillory
