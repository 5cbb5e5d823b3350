#pragma once
// Windows-only operations beyond platform.h: text conversion, the process start of the
// compatibility layer, the tray notifier slot and the searches for the programs the core runs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win_compat.h"

namespace quillory {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// The system's message for GetLastError(), in UTF-8.
std::string last_error_text();

// The program on the search path (with the extensions of PATHEXT for a bare name), or "".
std::string find_on_path(const std::string& name);

// Starts `cmd` after _rewrite_args, without a console window and without waiting.
// `env_add` is laid over the program's environment. False with `error` set when it cannot start.
bool win_start(const WinCommand& cmd, const std::map<std::string, std::string>& env_add, std::string* error);
struct WinRun {
  bool started = false;
  bool timed_out = false;  // the process tree was ended with taskkill
  int code = -1;
  std::string out;
  std::string error;  // why it did not start
};
// Runs `cmd` to its end with its standard output captured, at most `timeout_s` seconds.
WinRun win_run(const WinCommand& cmd, double timeout_s);
// Ends a process and everything it started: taskkill /F /T /PID <pid>.
void kill_tree(unsigned long pid);

// Puts %APPDATA%\npm, ~\.local\bin and %ProgramFiles%\nodejs in front of PATH, each when it
// exists and is not named in PATH yet, so the CLI and npm are found however they were installed.
void widen_search_path_win();

// The tray notifier of the launcher (body, title); false when it failed. Empty: none.
void set_notifier(std::function<bool(const std::string& body, const std::string& title)> fn);

// The CLI's executable (~\.local\bin\claude.exe, claude on PATH, %APPDATA%\npm\claude.cmd
// resolved to its executable), or "".
std::string _find_claude_win();
// ~\.local\bin\cloudflared.exe, else cloudflared on PATH, else "". PATH is left as it is.
std::string cloudflared_bin_win();

}  // namespace quillory
