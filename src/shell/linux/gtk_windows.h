#pragma once
// The Linux window operations: GTK 3 windows with WebKitGTK views, the tray through
// libayatana-appindicator (a StatusNotifier item on D-Bus).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

#include "shell/shell.h"

namespace quillory::shell {

class GtkWindows : public WindowOps {
 public:
  std::string icon_path;  // the windows' icon; the theme's "quillory" when missing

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

  // The pet page's messages ({t: "down"} and {t: "drag", dx, dy}) move the pet window.
  void pet_message(const std::string& t, double dx, double dy);
  void pet_hover(bool over);

 private:
  GtkWidget* main_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  std::function<void()> on_close_;
  GtkWidget* pet_ = nullptr;
  WebKitWebView* pet_view_ = nullptr;
  int drag_x_ = 0, drag_y_ = 0;
  bool dragging_ = false;
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::vector<std::function<void()>> tray_actions_;
  std::function<void()> on_started_;
};

}  // namespace quillory::shell
