/*
 * Runs the shell's windows, tray icon and UI queue on one message loop. Each page is a separate
 * Edge process; a watcher thread finds its top-level window by process id, stores the handle under
 * mu_ and then waits for the process to end. Work for the UI thread is queued and announced by a
 * message to the hidden window msg_, whose handler also receives tray events. Callbacks that may
 * themselves wait for the UI thread are started on detached threads. The hidden window has to
 * exist before the tray icon or the loop, since both address it.
 */
#include "shell/windows/win_windows.h"

#include <gdiplus.h>

#include <cwchar>

#include <memory>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/win_platform.h"

namespace quillory::shell {

namespace {

constexpr UINT WM_RUN_QUEUE = WM_APP + 1;
constexpr UINT WM_TRAY = WM_APP + 2;
constexpr UINT WM_LOOP_STARTED = WM_APP + 3;
constexpr UINT WM_QUIT_LOOP = WM_APP + 4;
constexpr UINT TRAY_ID = 1;
constexpr DWORD ERROR_ALREADY_EXISTS_CODE = 183;

// The first call returns the size with the terminator, the second the length without it: for a
// value of 7 characters n is 8, and the string is cut back to 7. An unset or empty variable gives
// "".
std::wstring env_w(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

bool file_exists(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The Edge browser of the system (it comes with Windows 10 and 11), or "".
std::wstring find_edge() {
  // A variable that is not set on this system is skipped, so that no path without a base folder is
  // tested. PATH is the last resort.
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring base = env_w(var);
    if (base.empty()) continue;
    std::wstring p = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (file_exists(p)) return p;
  }
  return widen(find_on_path("msedge"));
}

std::wstring profile_dir(const wchar_t* name) {
  std::wstring base = env_w(L"LOCALAPPDATA");
  if (base.empty()) base = env_w(L"APPDATA");
  // CreateDirectoryW makes one level at a time, so the parent comes first. On later runs both
  // calls fail because the folders exist, which is why their results are not looked at.
  std::wstring dir = base + L"\\Quillory";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  dir += L"\\";
  dir += name;
  ::CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// Carries the wanted process id into the EnumWindows callback and the window handle out of it;
// found stays null when nothing matched.
struct FindData {
  DWORD pid;
  HWND found;
};

// TRUE lets the enumeration go on, FALSE ends it at the first match. Owned windows and those
// without a title are passed over, as a browser process also has helper windows.
BOOL CALLBACK find_top(HWND h, LPARAM lp) {
  auto* d = reinterpret_cast<FindData*>(lp);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(h, &pid);
  if (pid != d->pid || ::GetWindow(h, GW_OWNER) || ::GetWindowTextLengthW(h) == 0) return TRUE;
  wchar_t cls[64] = {};
  ::GetClassNameW(h, cls, 64);
  // Only the first 16 characters are compared, so a class with a suffix such as Chrome_WidgetWin_1
  // matches too.
  if (std::wcsncmp(cls, L"Chrome_WidgetWin", 16) != 0) return TRUE;
  d->found = h;
  return FALSE;
}

// A plain 32 x 32 icon of the tray's colour, for a missing or unreadable image.
HICON plain_icon() {
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = 32;
  // A negative height makes the rows run from top to bottom.
  bi.bV5Height = -32;
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  auto* px = static_cast<uint32_t*>(bits);
  // Each pixel is alpha, red, green, blue from the high byte down: 255, 25, 27, 32 give
  // 0xFF191B20, fully opaque.
  for (int i = 0; i < 32 * 32; ++i) px[i] = 0xFF000000u | (25u << 16) | (27u << 8) | 32u;
  HBITMAP mask = ::CreateBitmap(32, 32, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they can be deleted right after it.
  HICON icon = ::CreateIconIndirect(&ii);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  return icon;
}

HICON load_icon(const std::string& path) {
  // GDI+ is started once, at the first call, and stays up for the process. A failed start leaves 0
  // here, and each call then falls through to the plain icon.
  static ULONG_PTR token = [] {
    Gdiplus::GdiplusStartupInput in;
    ULONG_PTR t = 0;
    return Gdiplus::GdiplusStartup(&t, &in, nullptr) == Gdiplus::Ok ? t : 0;
  }();
  if (token && !path.empty()) {
    std::wstring w = widen(path);
    std::unique_ptr<Gdiplus::Bitmap> bmp(Gdiplus::Bitmap::FromFile(w.c_str()));
    HICON icon = nullptr;
    if (bmp && bmp->GetLastStatus() == Gdiplus::Ok && bmp->GetHICON(&icon) == Gdiplus::Ok && icon) return icon;
  }
  return plain_icon();
}

// Cuts the text to fit a fixed field, terminator included: with cap 64, a text of 100 units keeps
// 63. cap must be at least 1.
void copy_text(wchar_t* dst, size_t cap, const std::string& text) {
  std::wstring w = widen(text);
  if (w.size() >= cap) w.resize(cap - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = L'\0';
}

}  // namespace

Win32Windows::Win32Windows() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);  // the shell's IPC sockets
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Win32Windows::proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuilloryShell";
  ::RegisterClassW(&wc);
  // A hidden top-level window rather than a message-only one: only those hear that Explorer
  // was restarted and the tray icon must be added again.
  msg_ = ::CreateWindowExW(0, wc.lpszClassName, L"Quillory", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           wc.hInstance, this);
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  edge_ = find_edge();
}

// The icon goes before the window, because its messages are addressed to msg_.
Win32Windows::~Win32Windows() {
  remove_tray();
  if (msg_) ::DestroyWindow(msg_);
  if (mutex_) ::CloseHandle(mutex_);
}

// The object's pointer arrives with WM_NCCREATE and is kept in the window. Until CreateWindowExW
// has returned, msg_ is still null, so messages sent during creation get the default handling and
// never reach a half-built object.
LRESULT CALLBACK Win32Windows::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Windows*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  if (self && self->msg_ == h) return self->handle(msg, wp, lp);
  return ::DefWindowProcW(h, msg, wp, lp);
}

LRESULT Win32Windows::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_RUN_QUEUE) {
    std::deque<std::function<void()>> run;
    {
      // The queue is swapped out so that the functions run without the lock: one of them may call
      // call_on_ui again, which takes mu_. What it adds comes with a message of its own.
      std::lock_guard lk(mu_);
      run.swap(queue_);
    }
    for (auto& fn : run) {
      try {
        // An exception must not leave the window procedure, and one failing call must not keep the
        // rest of the batch from running.
        fn();
      } catch (...) {
      }
    }
    return 0;
  }
  if (msg == WM_LOOP_STARTED) {
    if (on_started_) std::thread(on_started_).detach();
    return 0;
  }
  if (msg == WM_QUIT_LOOP) {
    ::PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_TRAY) {
    // Under version 4 of the tray protocol the event is in the low word of lp.
    UINT event = LOWORD(lp);
    if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
      tray_menu();
    } else if (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_LBUTTONDBLCLK) {
      // The items wait for the UI thread, which is this one: they run on a thread of their own.
      for (auto& item : items_)
        if (item.is_default && item.run) std::thread(item.run).detach();
    }
    return 0;
  }
  // The number of this message is only known at run time, from RegisterWindowMessageW. The test of
  // tray_ keeps the icon from coming back after remove_tray.
  if (msg == taskbar_created_ && tray_) {
    add_tray_icon();
    return 0;
  }
  return ::DefWindowProcW(msg_, msg, wp, lp);
}

// True means this process made the mutex, false that another one already had it, and nullopt that
// the question could not be answered. An existing mutex still yields a valid handle, so only the
// last error tells the two apart; no other call may come between.
std::optional<bool> Win32Windows::claim_single_instance() {
  // A restart's new run has waited for the old one's end (remember_argv), mutex and ports free.
  mutex_ = ::CreateMutexW(nullptr, FALSE, L"Global\\Quillory_SingleInstance");
  if (!mutex_) return std::nullopt;
  // The handle stays open for the life of the process.
  return ::GetLastError() != ERROR_ALREADY_EXISTS_CODE;
}

// A process handle is signalled once the process has ended, so a wait of zero milliseconds that
// times out means it still runs.
bool Win32Windows::running(AppWindow& w) {
  return w.proc && ::WaitForSingleObject(w.proc, 0) == WAIT_TIMEOUT;
}

// Null until the watcher has found the window, and again once that window is gone.
HWND Win32Windows::window_of(AppWindow& w) {
  std::lock_guard lk(mu_);
  return w.hwnd && ::IsWindow(w.hwnd) ? w.hwnd : nullptr;
}

// True says that the process was started, not that its window is there yet. On false, w keeps its
// former process and window.
bool Win32Windows::launch(AppWindow& w, bool pet) {
  if (edge_.empty()) return false;
  std::vector<std::string> argv = {narrow(edge_)};
  argv.insert(argv.end(), w.args.begin(), w.args.end());
  argv.push_back("--user-data-dir=" + narrow(w.profile));
  argv.push_back("--no-first-run");
  argv.push_back("--no-default-browser-check");
  // CreateProcessW may write into the command line, so it gets a string of its own that can be
  // changed.
  std::wstring line = widen(windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(edge_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  {
    std::lock_guard lk(mu_);
    if (w.proc) ::CloseHandle(w.proc);
    w.proc = pi.hProcess;
    w.pid = pi.dwProcessId;
    // The old window belongs to the former process; null makes callers wait for the new one.
    w.hwnd = nullptr;
  }
  // The watcher owns a second handle, because a later launch closes w.proc while this thread may
  // still be waiting.
  HANDLE watch = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), pi.hProcess, ::GetCurrentProcess(), &watch, 0, FALSE, DUPLICATE_SAME_ACCESS);
  AppWindow* target = &w;
  DWORD pid = pi.dwProcessId;
  // The window appears a moment after the start; the pet's is then made a frameless tool
  // window above the others. When the process ends, its window was closed by the user.
  std::thread([this, target, pid, watch, pet] {
    ::WaitForInputIdle(watch, 10000);
    // Up to 100 rounds with a pause of 100 ms, about 10 seconds in all. The pause is a wait on the
    // process, so an early end stops the search at once.
    for (int i = 0; i < 100; ++i) {
      FindData d{pid, nullptr};
      ::EnumWindows(find_top, reinterpret_cast<LPARAM>(&d));
      if (d.found) {
        if (pet) {
          LONG_PTR st = ::GetWindowLongPtrW(d.found, GWL_STYLE);
          st &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
          ::SetWindowLongPtrW(d.found, GWL_STYLE, st);
          LONG_PTR ex = ::GetWindowLongPtrW(d.found, GWL_EXSTYLE);
          // A tool window has no taskbar button, and NOACTIVATE keeps a click on it from taking
          // the focus. The changed frame is drawn only after SetWindowPos with SWP_FRAMECHANGED.
          ex = (ex | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
          ::SetWindowLongPtrW(d.found, GWL_EXSTYLE, ex);
          ::SetWindowPos(d.found, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        }
        std::lock_guard lk(mu_);
        // If the window was launched again meanwhile, the entry belongs to the newer process and
        // is left alone.
        if (target->pid == pid) target->hwnd = d.found;
        break;
      }
      if (::WaitForSingleObject(watch, 100) == WAIT_OBJECT_0) break;
    }
    ::WaitForSingleObject(watch, INFINITE);
    ::CloseHandle(watch);
    // The id is compared on the UI thread, when the call runs: if the main window has been started
    // again by then, the end of the old process is not reported as a close.
    if (!pet) call_on_ui([this, pid] {
        if (main_.pid == pid && on_close_) on_close_();
      });
  }).detach();
  return true;
}

// The result is true even when the page went to the default browser. on_close_ is set before the
// launch, since the watcher may report an end soon after it.
bool Win32Windows::make_main(const MainWindowSpec& spec, std::function<void()> on_close) {
  main_url_ = spec.url;
  on_close_ = std::move(on_close);
  main_.profile = profile_dir(L"webview");
  main_.args = {"--app=" + spec.url, "--window-size=" + std::to_string(spec.width) + "," + std::to_string(spec.height)};
  // Without Edge the page opens in the default browser, each time the window is asked for.
  if (!launch(main_, false)) open_in_browser(spec.url);
  return true;
}

// A live window is restored or shown and brought to the front; a process that has ended is started
// again with the arguments kept in main_.
void Win32Windows::show_main() {
  HWND h = running(main_) ? window_of(main_) : nullptr;
  if (h) {
    ::ShowWindow(h, ::IsIconic(h) ? SW_RESTORE : SW_SHOW);
    ::SetForegroundWindow(h);
    return;
  }
  if (running(main_)) return;  // started a moment ago; its window is on the way
  if (!launch(main_, false)) open_in_browser(main_url_);
}

void Win32Windows::hide_main() {
  // A closed Edge window has ended its process already; a running one is hidden.
  if (HWND h = running(main_) ? window_of(main_) : nullptr) ::ShowWindow(h, SW_HIDE);
}

// The close is only requested. Edge then ends its process, and the watcher reports that through
// on_close_ like a close by the user.
void Win32Windows::destroy_main() {
  if (HWND h = window_of(main_)) ::PostMessageW(h, WM_CLOSE, 0, 0);
}

std::optional<Screen> Win32Windows::first_screen() {
  int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  if (w <= 0 || h <= 0) return std::nullopt;
  return Screen{w, h};
}

bool Win32Windows::make_pet(const PetWindowSpec& spec) {
  pet_spec_ = spec;
  // Edge runs one browser process per profile folder. A folder apart from the main window's gives
  // the pet a process, and so an id, of its own to search by.
  pet_.profile = profile_dir(L"webview-pet");
  pet_.args = {"--app=" + spec.url,
               "--window-size=" + std::to_string(spec.width) + "," + std::to_string(spec.height),
               "--window-position=" + std::to_string(spec.x) + "," + std::to_string(spec.y)};
  return launch(pet_, true);
}

void Win32Windows::show_pet() {
  if (HWND h = running(pet_) ? window_of(pet_) : nullptr) {
    ::ShowWindow(h, SW_SHOWNOACTIVATE);
    ::SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  } else if (!running(pet_)) {
    launch(pet_, true);  // the user closed it: it comes back as it was made
  }
}

void Win32Windows::hide_pet() {
  if (HWND h = window_of(pet_)) ::ShowWindow(h, SW_HIDE);
}

// For an icon that was lost with the old taskbar: nid_ still holds everything needed. The version
// has to be set again after each add.
void Win32Windows::add_tray_icon() {
  ::Shell_NotifyIconW(NIM_ADD, &nid_);
  nid_.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &nid_);
}

bool Win32Windows::make_tray(const TraySpec& spec) {
  items_ = spec.items;
  icon_ = load_icon(spec.icon_path);
  nid_ = NOTIFYICONDATAW{};
  nid_.cbSize = sizeof nid_;
  nid_.hWnd = msg_;
  nid_.uID = TRAY_ID;
  // Under version 4 the standard tooltip appears only with NIF_SHOWTIP.
  nid_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  nid_.uCallbackMessage = WM_TRAY;
  nid_.hIcon = icon_;
  copy_text(nid_.szTip, std::size(nid_.szTip), spec.title);
  if (!::Shell_NotifyIconW(NIM_ADD, &nid_)) return false;
  nid_.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &nid_);
  tray_ = true;
  // The notifier holds this object's pointer, so remove_tray has to withdraw it before the object
  // goes.
  set_notifier([this](const std::string& body, const std::string& title) { return balloon(body, title); });
  return true;
}

void Win32Windows::tray_menu() {
  HMENU menu = ::CreatePopupMenu();
  // Command ids start at 1 because TrackPopupMenu returns 0 when nothing is chosen: the second
  // item has id 2 and is items_[1].
  for (size_t i = 0; i < items_.size(); ++i) {
    ::AppendMenuW(menu, MF_STRING, i + 1, widen(items_[i].label).c_str());
    if (items_[i].is_default) ::SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
  }
  POINT pt;
  ::GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if our window is in front.
  ::SetForegroundWindow(msg_);
  // Blocks until the menu closes and returns the chosen id directly instead of sending WM_COMMAND.
  // The empty message posted afterwards makes the menu close properly the next time.
  UINT cmd = static_cast<UINT>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, msg_, nullptr));
  ::PostMessageW(msg_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (cmd >= 1 && cmd <= items_.size() && items_[cmd - 1].run) std::thread(items_[cmd - 1].run).detach();
}

void Win32Windows::remove_tray() {
  if (!tray_) return;
  // First the notifier, so that no new notification is directed to an icon about to disappear.
  set_notifier(nullptr);
  ::Shell_NotifyIconW(NIM_DELETE, &nid_);
  tray_ = false;
}

bool Win32Windows::balloon(const std::string& body, const std::string& title) {
  if (!tray_) return false;
  // Works on a copy: nid_ must keep its own flags for adding the icon again. Window and id in the
  // copy still name the same icon.
  NOTIFYICONDATAW n = nid_;
  n.uFlags = NIF_INFO;
  // An empty text would remove the balloon instead of showing one, hence the space.
  copy_text(n.szInfo, std::size(n.szInfo), body.empty() ? " " : body);
  copy_text(n.szInfoTitle, std::size(n.szInfoTitle), title.empty() ? "Quillory" : title);
  n.dwInfoFlags = NIIF_INFO;
  return ::Shell_NotifyIconW(NIM_MODIFY, &n);
}

void Win32Windows::message_box(const std::string& text, const std::string& title) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);  // type 16
}

void Win32Windows::run_ui_loop(std::function<void()> on_started) {
  // The message posted next waits in the queue until the loop fetches it, so on_started runs only
  // once the loop is turning.
  on_started_ = std::move(on_started);
  ::PostMessageW(msg_, WM_LOOP_STARTED, 0, 0);
  MSG m;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

// PostQuitMessage acts on the calling thread's queue, so the request travels by message and can
// come from another thread.
void Win32Windows::quit_ui_loop() { ::PostMessageW(msg_, WM_QUIT_LOOP, 0, 0); }

// Functions run in the order they were queued. One message may empty the queue for several calls;
// the messages left over then find nothing to do.
void Win32Windows::call_on_ui(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  ::PostMessageW(msg_, WM_RUN_QUEUE, 0, 0);
}

}  // namespace quillory::shell
