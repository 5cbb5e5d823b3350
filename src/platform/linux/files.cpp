// The file manager, default applications and the clipboard on Linux desktops (X11 or Wayland).
#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>

#include "platform/platform.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

namespace {

bool on_path(const std::string& name) {
  for (auto& dir : split(env_or("PATH"), ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

bool has_env(const char* name) { return !env_or(name).empty(); }

// A file:// address of an absolute path, every byte but the unreserved ones and "/" escaped
// (dbus-send splits array values at commas, so those are escaped too).
std::string file_uri(const std::string& path) { return "file://" + percent_encode(path, "/-._~"); }

// The clipboard command of this session: Wayland's when a Wayland display is there, else xclip.
std::vector<std::string> copy_command() {
  if (has_env("WAYLAND_DISPLAY") && on_path("wl-copy")) return {"wl-copy"};
  if (on_path("xclip")) return {"xclip", "-selection", "clipboard"};
  if (on_path("wl-copy")) return {"wl-copy"};
  return {};
}

std::vector<std::string> paste_command() {
  if (has_env("WAYLAND_DISPLAY") && on_path("wl-paste")) return {"wl-paste", "--no-newline", "--type", "image/png"};
  if (on_path("xclip")) return {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
  if (on_path("wl-paste")) return {"wl-paste", "--no-newline", "--type", "image/png"};
  return {};
}

}  // namespace

bool reveal_file(const std::string& path) {
  // The freedesktop file-manager interface selects the file; without a session bus or a
  // file manager that answers it, the folder is opened instead.
  if (has_env("DBUS_SESSION_BUS_ADDRESS") && on_path("dbus-send")) {
    try {
      ProcessOptions o;
      o.argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path), "string:"};
      if (run_capture(o, 5).code == 0) return true;
    } catch (const std::exception&) {
    }
  }
  return start_detached({"xdg-open", std::filesystem::path(path).parent_path().string()});
}

bool open_file(const std::string& path) { return start_detached({"xdg-open", path}); }

bool set_clipboard_text(const std::string& text) {
  auto cmd = copy_command();
  if (cmd.empty()) return false;
  try {
    ProcessOptions o;
    o.argv = cmd;
    // Both tools leave a child behind that serves the selection until something else is
    // copied: its group must live on, and it must not hold our pipes.
    o.discard_output = true;
    o.leave_group = true;
    return run_capture(o, 15, text).code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

ClipboardImage clipboard_png(size_t max_bytes) {
  ClipboardImage img;
  auto cmd = paste_command();
  if (cmd.empty()) {
    img.tool = false;
    return img;
  }
  try {
    ProcessOptions o;
    o.argv = cmd;
    o.raw_output = true;
    RunResult r = run_capture(o, 15);
    if (r.timed_out) {
      img.error = "clipboard read timed out";
      return img;
    }
    // Without an image the tools exit non-zero ("target image/png not available",
    // "No suitable type of content copied").
    if (r.code != 0) return img;
    if (r.out.size() > max_bytes + 1) r.out.resize(max_bytes + 1);
    img.png = std::move(r.out);
  } catch (const std::exception& e) {
    img.error = e.what();
  }
  return img;
}

}  // namespace quillory
