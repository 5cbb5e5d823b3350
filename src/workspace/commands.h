#pragma once
#include <map>
#include <optional>
#include <string>

#include "util/json.h"

namespace quillory {

// A slash command the user (or an installed plug-in) defined: its one-line description and
// the file that defines it (a skill's SKILL.md or a command's .md).
struct CommandDef {
  std::string desc;
  std::string path;
};

// Every user command by name. Sources are scanned in a fixed order and the first definition
// of a name wins: ~/.claude/skills, <workdir>/.claude/skills, ~/.claude/commands,
// <workdir>/.claude/commands, then each installed plug-in's commands and skills.
// Scanned afresh on every call.
std::map<std::string, CommandDef> _command_index();

// The defining file of one command, by the same order as _command_index (without reading
// any descriptions); nullopt for an unknown name.
std::optional<std::string> command_file(const std::string& name);

// One-line description of a file (at most 90 characters): its `description:` line, else its
// first meaningful line. Empty when there is none or the file cannot be read.
std::string _first_desc(const std::string& path);

// The CLI's own commands: offered for completion, never expanded.
struct BuiltinCommand {
  const char* name;
  const char* desc;
};
extern const BuiltinCommand BUILTIN_COMMANDS[14];

// The completion list: [{name, desc, builtin}] of every user command plus the built-ins the
// user has not redefined, sorted by name.
json list_commands();

}  // namespace quillory
