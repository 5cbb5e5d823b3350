// The folder dialog on Linux desktops: GNOME's zenity, else KDE's kdialog.
#include <unistd.h>

#include <exception>

#include "platform/platform.h"
#include "platform/posix/folder_dialog.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {

namespace {

constexpr const char* PICK_TITLE = "작업 폴더를 선택하세요";
constexpr double PICK_LIMIT_S = 300;

bool pick_tool_on_path(const std::string& name) {
  for (auto& dir : split(env_or("PATH"), ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

FolderChoice pick_folder_native() {
  FolderChoice c;
  std::string start = env_or("HOME");
  if (!start.empty() && start.back() != '/') start += '/';
  ProcessOptions o;
  if (pick_tool_on_path("zenity")) {
    o.argv = {"zenity", "--file-selection", "--directory", std::string("--title=") + PICK_TITLE};
    if (!start.empty()) o.argv.push_back("--filename=" + start);
  } else if (pick_tool_on_path("kdialog")) {
    o.argv = {"kdialog", "--title", PICK_TITLE, "--getexistingdirectory", start.empty() ? "." : start};
  } else {
    c.error = "폴더 선택 창을 띄울 프로그램(zenity 또는 kdialog)이 없습니다. 목록에서 폴더를 고르세요.";
    return c;
  }
  // Without a display both tools fail the way a cancel does; say why instead.
  if (env_or("DISPLAY").empty() && env_or("WAYLAND_DISPLAY").empty()) {
    c.error = "이 컴퓨터에 화면이 없어 폴더 선택 창을 열 수 없습니다. 목록에서 폴더를 고르세요.";
    return c;
  }
  RunResult r;
  try {
    r = run_capture(o, PICK_LIMIT_S);
  } catch (const std::exception&) {
    c.error = "폴더 선택 창을 열지 못했습니다.";
    return c;
  }
  if (r.timed_out) {
    c.error = "폴더 선택 창을 열지 못했습니다.";
    return c;
  }
  // Both tools exit 1 when the user closes the dialog; anything else went wrong.
  if (r.code == 1) {
    c.cancelled = true;
    return c;
  }
  if (r.code != 0) {
    c.error = "폴더 선택 창을 열지 못했습니다.";
    return c;
  }
  return folder_choice_of_output(r.out);
}

}  // namespace quillory
