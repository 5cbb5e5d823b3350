// quillory-desktop: the server and the GTK shell in one process. Without a display the
// plain server runs.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "core/settings.h"
#include "platform/platform.h"
#include "server/app.h"
#include "shell/linux/gtk_windows.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  quillory::remember_argv(argc, argv);
  int rc = 1;
  try {
    if (!gtk_init_check(&argc, &argv)) {
      std::cerr << "Quillory: 화면(디스플레이)이 없어 서버만 시작합니다." << std::endl;
      rc = quillory::main_entry();
    } else {
      g_set_prgname("quillory");
      g_set_application_name("Quillory");
      quillory::startup();
      quillory::shell::ShellConfig cfg = quillory::shell::default_config();
      quillory::shell::GtkWindows windows;
      windows.icon_path = cfg.icon_path;
      quillory::shell::Shell shell(windows, cfg);
      rc = shell.run();
    }
  } catch (const std::exception& e) {
    std::cerr << "Quillory: " << e.what() << std::endl;
  }
  // The server, the worker and running CLI processes go with the process, as the window does.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(rc);
}
