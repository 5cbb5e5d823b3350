#pragma once
// The Windows window operations: the page in the Edge browser's app-mode windows (a profile
// of the program's own, so page storage stays between runs), the tray icon with
// Shell_NotifyIcon, whose balloon is the program's notifier, and the named mutex of the
// single-instance rule.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, which would bring the old socket header
#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <shellapi.h>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillory::shell {

class Win32Windows : public WindowOps {
 public:
  // Makes the hidden window of the UI thread: construct on the thread that runs the loop.
  Win32Windows();
  ~Win32Windows() override;

  bool make_main(const MainWindowSpec& spec, std::function<void()> on_close) override;
  void show_main() override;
  void hide_main() override;
  void destroy_main() override;
  std::optional<Screen> first_screen() override;
  bool make_pet(const PetWindowSpec& spec) override;
  void show_pet() override;
  void hide_pet() override;
  bool make_tray(const TraySpec& spec) override;
  void remove_tray() override;
  void message_box(const std::string& text, const std::string& title) override;
  void run_ui_loop(std::function<void()> on_started) override;
  void quit_ui_loop() override;
  void call_on_ui(std::function<void()> fn) override;
  std::optional<bool> claim_single_instance() override;

  // The tray's balloon; false when there is no tray icon or it could not be shown.
  bool balloon(const std::string& body, const std::string& title);

 private:
  // One app-mode window: the browser process started for it and its top-level window once
  // that has appeared.
  struct AppWindow {
    std::wstring profile;
    std::vector<std::string> args;
    HANDLE proc = nullptr;
    DWORD pid = 0;
    HWND hwnd = nullptr;
  };
  bool launch(AppWindow& w, bool pet);
  HWND window_of(AppWindow& w);
  bool running(AppWindow& w);
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void add_tray_icon();
  void tray_menu();

  HWND msg_ = nullptr;
  UINT taskbar_created_ = 0;
  std::function<void()> on_started_;
  std::mutex mu_;  // the call queue and the windows' handles, which watcher threads change
  std::deque<std::function<void()>> queue_;
  std::wstring edge_;
  AppWindow main_, pet_;
  std::string main_url_;
  std::function<void()> on_close_;
  PetWindowSpec pet_spec_;
  NOTIFYICONDATAW nid_{};
  bool tray_ = false;
  std::vector<TrayItem> items_;
  HICON icon_ = nullptr;
  HANDLE mutex_ = nullptr;
};

}  // namespace quillory::shell
