// quillory-wincheck.exe: the Windows operations one by one, for a check by hand on Windows,
// and the proof in the cross build that every Windows piece links.
//   quillory-wincheck notify TITLE BODY | reveal PATH | open PATH | folder | clipboard |
//                     resolve WRAPPER.cmd | claude | cloudflared | window URL | run PROGRAM ARGS...
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_platform.h"
#include "util/process.h"
#include "shell/windows/win_windows.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::string a = argc > 2 ? argv[2] : "", b = argc > 3 ? argv[3] : "";
  using namespace quillory;
  if (what == "notify") {
    std::string err;
    bool ok = post_notification(a, b, &err);
    std::printf("%s %s\n", ok ? "ok" : "failed", err.c_str());
    return ok ? 0 : 1;
  }
  if (what == "reveal") return reveal_file(a) ? 0 : 1;
  if (what == "open") return open_file(a) ? 0 : 1;
  if (what == "folder") {
    FolderChoice c = pick_folder_native();
    std::printf("path=%s cancelled=%d error=%s\n", c.path.c_str(), c.cancelled, c.error.c_str());
    return 0;
  }
  if (what == "clipboard") {
    ClipboardImage img = clipboard_png(20000000);
    std::printf("png bytes=%zu error=%s\n", img.png.size(), img.error.c_str());
    return 0;
  }
  if (what == "resolve") {
    auto exe = _resolve_cmd_shim(a);
    std::printf("%s\n", exe ? exe->c_str() : "(none)");
    return exe ? 0 : 1;
  }
  if (what == "claude") return std::printf("%s\n", _find_claude_win().c_str()), 0;
  if (what == "cloudflared") return std::printf("%s\n", cloudflared_bin_win().c_str()), 0;
  if (what == "run") {
    // The core's process start: translated, without a console window, output captured.
    ProcessOptions o;
    o.argv.assign(argv + 2, argv + argc);
    o.merge_stderr = true;
    try {
      RunResult r = run_capture(o, 60);
      std::printf("%s\n[exit %d%s]\n", r.out.c_str(), r.code, r.timed_out ? ", timed out" : "");
      return r.code;
    } catch (const std::exception& e) {
      std::printf("not started: %s\n", e.what());
      return 1;
    }
  }
  if (what == "window") {
    // The main window alone: closing it ends the check.
    shell::Win32Windows w;
    shell::MainWindowSpec spec;
    spec.title = "Quillory";
    spec.url = a;
    w.make_main(spec, [&w] { w.quit_ui_loop(); });
    w.run_ui_loop([] {});
    return 0;
  }
  std::fprintf(stderr, "usage: quillory-wincheck notify|reveal|open|folder|clipboard|resolve|claude|cloudflared|window|run ...\n");
  return 2;
}
