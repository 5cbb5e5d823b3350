#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

namespace fs = std::filesystem;

// Whole file (or its first max_bytes); nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& p, size_t max_bytes = SIZE_MAX);
// Writes through a temporary file in the same folder, flushed to disk and renamed over the
// target, so a crash never leaves a half-written file. Returns false on any error. With
// `replace` false an entry already at `p` is never replaced: the write fails with errno EEXIST.
bool write_file_atomic(const fs::path& p, const std::string& data, int mode = 0644, bool replace = true);
// The same for a file another program owns (its configuration): written where its links
// lead and with the permission bits it has, `new_mode` only when it does not exist yet;
// `keep_bits` masks the bits it had (0700: the data is for its owner alone from now on).
bool write_file_in_place(const fs::path& p, const std::string& data, int new_mode, int keep_bits = 07777);
// Modification time in seconds since the epoch (fractional); nullopt when it cannot be read.
std::optional<double> file_mtime(const std::string& path);
bool is_dir(const fs::path& p);
bool is_file(const fs::path& p);
// Names of the entries in a folder in code-point order; empty when it cannot be listed.
std::vector<std::string> sorted_names(const fs::path& dir);
// Real path with links resolved; nullopt when it does not exist.
std::optional<fs::path> real_path(const fs::path& p);
// "~" and "~/x" as the home folder `home` (and "x" below it), "~user/x" as that user's; any
// other path, or an unknown user, as it is.
std::string expand_user(const std::string& p, const std::string& home);
// True when `child` lies strictly below `root` (both already normalised or resolved).
bool path_strictly_inside(const fs::path& child, const fs::path& root);
// A file or folder name taken from outside: not empty, not ".", no slash, no backslash, no
// ".." and no NUL, so joining it to a folder can never leave that folder.
bool is_bare_name(std::string_view name);
std::string env_or(const char* name, const std::string& def = "");

}  // namespace quillory
