// quillory-desktop on macOS: the server and the menu-bar shell in one process. When the shell
// cannot start, the plain server runs.
#import <Foundation/Foundation.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "core/settings.h"
#include "platform/platform.h"
#include "server/app.h"
#include "shell/macos/mac_windows.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  quillory::remember_argv(argc, argv);
  int rc = 1;
  bool shell_ran = false;
  @autoreleasepool {
    try {
      quillory::startup();
      quillory::shell::ShellConfig cfg = quillory::shell::default_config();
      static quillory::shell::MacWindows windows;
      quillory::shell::Shell shell(windows, cfg);
      shell_ran = true;
      rc = shell.run();
    } catch (const std::exception& e) {
      std::cerr << "Quillory: " << e.what() << std::endl;
    }
  }
  if (!shell_ran) rc = quillory::main_entry();
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(rc);
}
