#pragma once
// The desktop shell, written once: one copy at a time, the server in the same process, the
// main window that hides instead of closing, the tray menu and the pet window that follows
// the pet flags. Each system supplies only the window operations (WindowOps).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::shell {

inline constexpr const char* APP_TITLE = "Quillory";
inline constexpr const char* START_FAILED = "Quillory 서버를 시작하지 못했습니다.";
inline constexpr int MAIN_W = 1440, MAIN_H = 900, MAIN_MIN_W = 960, MAIN_MIN_H = 600;
inline constexpr int PET_W = 260, PET_H = 230, PET_RIGHT = 24, PET_BOTTOM = 64;
inline constexpr const char* PET_BACKGROUND = "#14171d";
inline constexpr double PET_TICK_SECONDS = 1.5;
inline constexpr double WAIT_SECONDS = 25;
inline constexpr double WAIT_PAUSE = 0.25;  // four attempts a second

struct MainWindowSpec {
  std::string title;
  std::string url;
  int width = MAIN_W, height = MAIN_H, min_width = MAIN_MIN_W, min_height = MAIN_MIN_H;
  bool text_selection = true;
};

// A pet window is frameless, above the others, draggable by its whole surface, never takes the
// focus when shown, is not resizable and stays out of the task bar.
struct PetWindowSpec {
  std::string title;
  std::string url;
  int x = 0, y = 0;  // top-left origin of the first screen
  int width = PET_W, height = PET_H;
  std::string background = PET_BACKGROUND;
};

struct Screen {
  int width = 0, height = 0;
};

struct TrayItem {
  std::string label;
  std::function<void()> run;
  bool is_default = false;  // what activating the icon itself runs
};

struct TraySpec {
  std::string name;       // "Quillory"
  std::string title;      // tooltip
  std::string icon_path;  // may be missing: the system's own fallback image then
  std::vector<TrayItem> items;
};

// What a system's window toolkit gives the shell. The shell calls every operation except
// run_ui_loop and call_on_ui on the UI thread only (through call_on_ui once the loop runs;
// before it, make_main and message_box on the thread that will run the loop), so the
// implementations need no locks of their own.
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // The main window; false when it cannot be made. A close asked by the user must be
  // cancelled by the implementation, which calls `on_close` instead (the shell hides it).
  virtual bool make_main(const MainWindowSpec& spec, std::function<void()> on_close) = 0;
  virtual void show_main() = 0;  // shown, raised and given the focus
  virtual void hide_main() = 0;
  virtual void destroy_main() = 0;

  // The first screen's size; nullopt when there is none.
  virtual std::optional<Screen> first_screen() = 0;
  // The pet window, shown once made; false when it cannot be made (the shell retries).
  virtual bool make_pet(const PetWindowSpec& spec) = 0;
  virtual void show_pet() = 0;
  virtual void hide_pet() = 0;

  // The tray icon with its menu; false when the system has no tray (the shell goes on without).
  virtual bool make_tray(const TraySpec& spec) = 0;
  virtual void remove_tray() {}

  // A modal error box with one OK button; returns once it is closed.
  virtual void message_box(const std::string& text, const std::string& title) = 0;

  // Runs the UI loop on the calling thread until quit_ui_loop; `on_started` is called once, on
  // a thread other than the loop's, after the loop runs.
  virtual void run_ui_loop(std::function<void()> on_started) = 0;
  virtual void quit_ui_loop() = 0;
  // Runs `fn` on the UI thread soon; callable from any thread.
  virtual void call_on_ui(std::function<void()> fn) = 0;

  // A system-wide single-instance rule of the system's own (a named mutex): true when this is
  // the only copy, false when another runs; nullopt when the system has none, and the IPC
  // port's bind decides instead.
  virtual std::optional<bool> claim_single_instance() { return std::nullopt; }
};

// What the shell needs from outside the windows; default_config() fills it for the program.
struct ShellConfig {
  int port = 8787;  // the server's; the IPC port is port + 1
  // Starts the server in this process on a background thread and returns at once.
  std::function<void()> start_server;
  // One readiness attempt: GET URL/api/config answered (1 s limit, 64 bytes read).
  std::function<bool()> server_answers;
  // The clock of the waits and the pet tick, so that tests need not wait.
  std::function<void(double seconds)> sleep;
  std::function<void(const std::string& url)> open_browser;
  // Ends the process at once (the tray's "종료").
  std::function<void(int code)> exit_process;
  std::string icon_path;
  double tick_seconds = PET_TICK_SECONDS;
};

// The program's configuration: paths().PORT, the server's main_entry on a thread, an HTTP
// attempt on 127.0.0.1, the real sleep, the default browser, std::_Exit, the shipped icon.
// Reads the settings (startup() runs first).
ShellConfig default_config();

class Shell {
 public:
  Shell(WindowOps& windows, ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The whole start: single instance, server, wait, main window, UI loop with the IPC
  // listener, pet tick and tray. Returns the process's exit code when the loop ends.
  int run();

  std::string url() const;  // http://127.0.0.1:PORT
  int ipc_port() const { return cfg_.port + 1; }

  // The steps on their own, for the platforms' launchers and the tests.
  // True when this is the only copy; the IPC socket is then bound for _ipc_listener.
  bool _single_instance();
  // Tells the running copy (a bare connection to the IPC port, 2 s limit); when nobody
  // answers there, the page opens in the browser instead.
  void _signal_existing();
  // Accepts on the IPC port until stop(): each connection brings the main window back and
  // clears the pet's dismissal. Ends quietly when the port cannot be bound.
  void _ipc_listener();
  bool _wait_server(double seconds = WAIT_SECONDS);
  // Makes the main window (hidden on close) on the calling (UI) thread.
  bool make_main_window();
  void _tray();
  // The pet window at the lower right of the first screen, when there is none yet; true when
  // one exists afterwards. UI thread only.
  bool _ensure_pet();
  // One round of the pet tick; the loop _pet_tick runs it every tick_seconds until stop().
  void pet_tick_once();
  void _pet_tick();

  // The tray's "열기": the main window shown and the pet's dismissal cleared.
  void open_main();
  // The tray's "종료".
  void quit();
  // Ends the background loops (tests; the program ends with the process).
  void stop();

  bool pet_shown() const { return pet_shown_; }

 private:
  // Runs fn on the UI thread and waits for it (at most a few seconds).
  void on_ui(const std::function<void()>& fn);

  WindowOps& w_;
  ShellConfig cfg_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> main_made_{false};
  std::atomic<bool> pet_made_{false};
  std::atomic<bool> pet_shown_{false};
  std::atomic<long long> ipc_sock_{-1};  // a socket (an int on POSIX, a SOCKET on Windows)
  std::vector<std::thread> threads_;
  std::mutex mu_;
};

// The program's desktop start on any system: startup(), then Shell(windows, default_config()).run().
int run_desktop(WindowOps& windows);

}  // namespace quillory::shell
