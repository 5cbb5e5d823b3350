#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillory {

// What a stored result holds instead of an approved vault block.
extern const char* const VAULT_NOTICE;

// The bodies of every `start` … `end` block, each ending at the first end marker after its
// start, with the white space around the body left out.
std::vector<std::string> marker_blocks(std::string_view text, std::string_view start, std::string_view end);
// The text with every such block, markers included, replaced by `with`.
std::string replace_marker_blocks(std::string_view text, std::string_view start, std::string_view end,
                                  std::string_view with);

// Keys of the vault blocks: records `name`, `provider`, `value`, in block and line order.
json parse_vault_ops(std::string_view text);
// Stores the card's keys, takes them out of its result and resumes its session.
json apply_card_vault(long long card_id);

// Words of one line as the POSIX shell splits them, quotes and backslashes included, without
// any expansion; nullopt when a quote (or a final backslash) is left open.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line);
// File operations of the apply blocks: records `op` and `dest`, and `src` for cp and mv.
json parse_apply_ops(std::string_view text);
// "~" expanded, relative to the working folder, made absolute with links and ".." resolved.
std::string _apply_path(const std::string& path);
// Carries out one operation: `{"ok", "msg"}`. Errors of the file system are thrown.
json _exec_apply_op(const json& op);
// Every operation of the card's apply blocks, then its session resumed with the report.
json apply_card_fs(long long card_id);

}  // namespace quillory
