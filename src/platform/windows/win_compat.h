#pragma once
// How a command of the core becomes a Windows process start, and the texts handed to the
// Windows notifier. No Windows headers here: these parts build and are tested on every system.
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// CREATE_NO_WINDOW: a console program starts without a console window.
constexpr unsigned long NO_WINDOW = 0x08000000;

// A command as the core gives it: one text for the shell, or an argument list.
struct WinCommand {
  std::optional<std::string> shell_text;
  std::vector<std::string> argv;
  // Set when the command line is in its final form already (a batch wrapper through cmd):
  // the process start takes it as it is instead of quoting `argv` again.
  std::string raw_line;
  // A path for the Windows shell's open action; the command is then a placeholder that ends
  // at once, so the caller still has a process to wait for.
  std::string shell_open;
};

// What the translation needs to know of the system.
struct WinEnv {
  std::string program_files;  // %ProgramFiles%, "" when unset
  std::string npm_on_path;    // npm as found on the search path, "" when none
  std::string download_host = "https://github.com";  // of cloudflared's releases
};

// The address of the CLI's install script, whose shell pipeline becomes an npm install.
extern const char* const CLI_INSTALL_SCRIPT_ADDRESS;
// The release path of cloudflared's Windows executable.
extern const char* const CLOUDFLARED_WINDOWS_RELEASE;

WinCommand _rewrite_args(const WinCommand& cmd, const WinEnv& env);

// The executable a batch wrapper starts, or nullopt. Separators of the wrapper's text become
// the system's own, so a wrapper and its files can be checked on any system.
std::optional<std::string> _resolve_cmd_shim(const std::string& path);

// `path` with "/" and "\" as separators, "." and ".." resolved, joined with `sep`.
std::string normalize_path(const std::string& path, char sep);

// One argument quoted for a program that splits its command line by the C runtime's rules.
std::string quote_windows_arg(const std::string& arg);
// The command line of an argument list for such a program.
std::string windows_command_line(const std::vector<std::string>& argv);
// The command line that runs a batch wrapper through cmd with every character of the
// arguments passed on as plain text: no variable expansion, no operators, no delayed
// expansion, no AutoRun. A line break, which would end the command there, becomes a space.
std::string cmd_batch_line(const std::string& script, const std::vector<std::string>& args);

// Title and body as the Windows notifier shows them: the title "Quillory" when empty, cut to
// 120 characters, the body cut to 200.
struct NoticeText {
  std::string title;
  std::string body;
};
NoticeText clean_notice_win(const std::string& title, const std::string& body);
// The macOS form: backslashes removed, double quotes made single, line breaks made spaces and
// the ends trimmed (one line each in the notification centre and the AppleScript fallback).
NoticeText clean_notice_mac(const std::string& title, const std::string& body);

// The PowerShell balloon: the script reads title and body from these two environment
// variables of its own process as its parameters; neither is ever part of the script text.
extern const char* const NOTICE_TITLE_VAR;
extern const char* const NOTICE_BODY_VAR;
std::vector<std::string> powershell_notice_argv();

// The PowerShell folder dialog; its output is the chosen folder.
std::vector<std::string> powershell_folder_argv();
// The dialog's output as a folder: trimmed, trailing backslashes removed ("" when cancelled).
std::string folder_from_dialog_output(const std::string& out);


}  // namespace quillory
