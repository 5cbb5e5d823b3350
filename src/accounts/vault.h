#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillory {

// `vault.json` in the data folder: a JSON array of vault items.
std::string VAULT_PATH();

// "••••" for a value of at most 8 characters (or one that is not text), else its first 4
// characters, four bullets and its last 2.
std::string _mask_secret(const json& value);
// The provider whose word occurs first in table order in the lowered text, or "".
std::string _infer_provider(std::string_view text);
// Words that make a name key-like, in any letter case.
extern const std::vector<std::string> _SECRET_KEYISH;
bool _is_keyish(std::string_view name);

// Anything unreadable or not an array reads as an empty vault.
json _vault_load();
// Written atomically with mode 0600; false when it cannot be written.
bool _vault_save(const json& items);
// Adds a key, or updates the value of the item of the same name and kind in place.
json _vault_add(const std::string& name, const std::string& provider, const std::string& value,
                const std::string& kind = "key", const std::string& src = "manual");
json _vault_delete(const std::string& id);
// The names of the vault's key items (an item without a kind is a key), in file order.
std::vector<std::string> vault_key_names();

// The working folder's `.secrets`, then each `projects/<entry>/.secrets` in name order.
std::vector<std::string> _secrets_dirs();
// Key candidates from the environment and from `.secrets` folders.
json scan_secrets();
// Adds every candidate the vault does not hold yet: `{"ok", "added", "count"}`.
json import_secrets();
// What an import would find, without the values: rows `name`, `provider`, `kind`, `src`,
// `masked` and `held` (the vault has it already, so an import skips it).
json preview_import();

// The vault's keys and the MCP servers; stored values only when `reveal`.
json list_connected(bool reveal);

}  // namespace quillory
