#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quillory {

// Choosing and setting up the working folder: browsing the home folder, the system's folder
// dialog, new folders, the project CLAUDE.md, the switch, and tidying a folder's stray agents,
// skills and .env keys.

// The standard asset folders set-up creates in a working folder.
extern const std::vector<std::string> WORKDIR_ASSET_DIRS;
// The fixed working conventions every project CLAUDE.md written by set-up ends with.
extern const char* const WORK_CONVENTIONS;

// `path` with "~" expanded and links resolved (the part that exists; the rest as written),
// when it is the home folder or lies inside it; nullopt otherwise.
std::optional<std::string> _safe_under_home(const std::string& path);

// {path, parent, dirs, home, denied}: a folder inside home (else home itself) and its
// sub-folders that do not begin with ".".
json browse_dir(const std::string& path);
// Whether `path` is inside home and holds a file CLAUDE.md.
bool has_claude_md(const std::string& path);
// The system's folder dialog as an answer: {path}, {cancelled: true} or {error}.
json pick_folder_answer();
// {ok: true, path} or {error}.
json make_dir(const std::string& parent, const std::string& name);

// The overview prompt of a folder's project CLAUDE.md.
std::string overview_prompt(const std::string& name, const std::string& purpose);
// The text of a project CLAUDE.md: heading, overview (written by the CLI from the purpose, or
// the purpose itself) and the working conventions.
std::string _build_project_claude_md(const std::string& path, const std::string& purpose);
// Creates the folder and its asset folders, writes CLAUDE.md when there is none, switches
// to the folder: {ok: true, path} or {error}.
json setup_workdir(const std::string& path, const std::string& purpose);
// The file manager on the working folder: {ok: bool}.
json open_workdir_finder();
// Removes every recent_workdirs entry equal to the trimmed path: {ok: true}.
json remove_recent_workdir(const std::string& path);

// KEY=VALUE lines of an environment file, in the order keys first appear (a later value
// replaces an earlier one). Empty when unreadable.
std::vector<std::pair<std::string, std::string>> _parse_env_kv(const std::string& path);
// The same reading of text already in memory.
std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text);

// Agents, skills and .env keys of the working folder outside where the CLI looks:
// {agents, skills, env, mcp_ok}.
json scan_workdir_assets();
// Moves agents and skills into .claude/, never over an entry already there:
// {agents, skills, skipped}.
json organize_workdir_assets(bool move_agents = true, bool move_skills = true);
// The named .env keys into the vault: {added}.
json import_env_to_vault(const json& names);

}  // namespace quillory
