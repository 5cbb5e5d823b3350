// The browser, the Finder, default applications and the pasteboard on macOS.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "platform/platform.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/process.h"

namespace quillory {

void open_in_browser(const std::string& url) { start_detached({"/usr/bin/open", url}); }

bool reveal_file(const std::string& path) { return start_detached({"/usr/bin/open", "-R", path}); }

bool open_file(const std::string& path) { return start_detached({"/usr/bin/open", path}); }

bool set_clipboard_text(const std::string& text) {
  if (::access("/usr/bin/pbcopy", X_OK) != 0) return false;
  try {
    ProcessOptions o;
    o.argv = {"/usr/bin/pbcopy"};
    o.env_add = {{"LANG", "en_US.UTF-8"}};
    return run_capture(o, 15, text).code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

ClipboardImage clipboard_png(size_t max_bytes) {
  ClipboardImage img;
  if (::access("/usr/bin/osascript", X_OK) != 0) {
    img.tool = false;
    return img;
  }
  // The pasteboard's image converted to PNG by the system itself, written to a file of ours
  // (a name of its own per read: two pastes at once must not share it).
  std::string tmp =
      (fs::temp_directory_path() / ("quillory-clip-" + std::to_string(::getpid()) + "-" + random_hex(6) + ".png"))
          .string();
  const std::string script =
      "try\nset d to (the clipboard as «class PNGf»)\non error\nreturn \"none\"\nend try\n"
      "set f to open for access POSIX file \"" + tmp + "\" with write permission\n"
      "set eof f to 0\nwrite d to f\nclose access f\nreturn \"ok\"";
  try {
    ProcessOptions o;
    o.argv = {"/usr/bin/osascript", "-e", script};
    RunResult r = run_capture(o, 15);
    if (r.code != 0) {
      img.error = r.err.empty() ? "osascript failed" : r.err;
    } else if (r.out.rfind("ok", 0) == 0) {
      img.png = read_file(tmp, max_bytes + 1).value_or("");
    }
  } catch (const std::exception& e) {
    img.error = e.what();
  }
  std::remove(tmp.c_str());
  return img;
}

}  // namespace quillory
