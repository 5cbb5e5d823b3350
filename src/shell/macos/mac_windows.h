#pragma once
// The macOS window operations: AppKit windows with WebKit views, a status-bar item, the
// transparent floating pet panel with drag, resize and hover, the JavaScript panels and links
// opened in the browser. Objective-C++ (mac_windows.mm); the state lives in an Objective-C
// delegate behind `impl_`.
#include <functional>
#include <memory>

#include "shell/shell.h"

namespace quillory::shell {

struct MacState;

class MacWindows : public WindowOps {
 public:
  // Makes the shared application: construct on the main thread before anything else.
  MacWindows();
  ~MacWindows() override;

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

 private:
  std::unique_ptr<MacState> impl_;
};

}  // namespace quillory::shell
