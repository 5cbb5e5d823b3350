// quillory-launcher.exe: the desktop program on Windows, server and shell in one process.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/windows/win_platform.h"
#include "shell/shell.h"
#include "shell/windows/win_windows.h"

int main(int argc, char** argv) {
  quillory::remember_argv(argc, argv);
  int rc = 1;
  try {
    // Before the settings are read and the CLI is looked for.
    quillory::widen_search_path_win();
    quillory::startup();
    quillory::shell::ShellConfig cfg = quillory::shell::default_config();
    static quillory::shell::Win32Windows windows;
    quillory::shell::Shell shell(windows, cfg);
    rc = shell.run();
  } catch (const std::exception& e) {
    std::cerr << "Quillory: " << e.what() << std::endl;
  }
  // The server, its loops and running CLI processes are not waited for.
  std::_Exit(rc);
}
