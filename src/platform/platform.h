#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// Opens an address in the user's default browser; returns at once.
void open_in_browser(const std::string& url);

// Starts a program in a group of its own with its output discarded, without waiting for it
// (it may outlive this program). False when it cannot be started.
bool start_detached(const std::vector<std::string>& argv);

// The file manager showing `path` (an existing file) selected, or at least its folder;
// returns once the file manager was asked. False when nothing could be started.
bool reveal_file(const std::string& path);
// `path` opened with its default application; returns at once.
bool open_file(const std::string& path);

// A desktop notification with `title` ("Quillory" when empty, at most 120 characters) and
// `body` (at most 200), both passed as data. False with `error` set when no notifier could be
// started (nothing else fails without one).
bool post_notification(const std::string& title, const std::string& body, std::string* error = nullptr);

// Keeps the program's arguments for exec_self; main calls it first.
void remember_argv(int argc, char** argv);
// Replaces this process with a new run of the same executable and the same arguments;
// returns only when that failed.
void exec_self();

// The system's own folder dialog (five minutes at most): the chosen folder without a trailing
// "/", or `cancelled`, or a Korean `error` when no dialog could be shown.
struct FolderChoice {
  std::string path;
  bool cancelled = false;
  std::string error;
};
FolderChoice pick_folder_native();
// `text` on the system clipboard (15 seconds at most). False when no clipboard command is
// installed or it failed.
bool set_clipboard_text(const std::string& text);

// The image on the system clipboard as PNG.
struct ClipboardImage {
  bool tool = true;   // false: no clipboard command is installed
  std::string png;    // empty: no image on the clipboard
  std::string error;  // a failure to read or convert it
};
// At most `max_bytes` + 1 bytes are kept, so a caller can tell a larger image.
ClipboardImage clipboard_png(size_t max_bytes);

// The password data of the system keychain's generic password item `service` (`seconds` at
// most); nullopt where there is no keychain, no such item, or its text is blank.
std::optional<std::string> keychain_password(const std::string& service, double seconds = 5);
// The account attribute of that item; nullopt where it cannot be read.
std::optional<std::string> keychain_account(const std::string& service);
// Stores a generic password item, replacing one of the same service. False where there is no
// keychain or the store failed.
bool keychain_store(const std::string& service, const std::string& account, const std::string& password);

// Where this system's own rules find the claude tool and cloudflared, in place of the common
// search of the core (Windows: its install folders and batch wrappers; "" when none is there).
// nullopt where the common search applies.
std::optional<std::string> system_claude_bin();
std::optional<std::string> system_cloudflared_bin();

// Application update. The entry of the version document for this system: "win", "mac" or
// "linux".
std::string app_update_entry();
// What the download state becomes after the platform's install step for a verified file.
struct AppUpdateStep {
  std::string status;  // "restarting", "fallback" or "error"
  std::string path;    // "fallback": the file opened for the user
  std::string error;   // "error": why
  double quit_after_s = -1;  // >= 0: the program must end this many seconds later
};
// Windows starts the installer silently; macOS stages the bundle out of the disk image and
// hands the swap to a script (only in a packaged build, `packaged`); Linux installs nothing.
AppUpdateStep app_update_install(const std::string& file, const std::string& data_dir, bool packaged);

}  // namespace quillory
