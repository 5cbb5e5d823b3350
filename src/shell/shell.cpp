/*
 * Runs the desktop program around whatever WindowOps it is given. run() claims the single-instance
 * role, starts the server, waits until it answers, makes the main window and hands the thread to
 * the UI loop. Once that loop turns, one background thread takes a connection on the IPC port as a
 * request to show the main window, and another brings the pet window in line with the pet flags.
 * Both reach the windows through on_ui and end on stop_.
 */
#include "shell/shell.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <iostream>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/pet.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "server/app.h"

namespace quillory::shell {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
// Sockets are passed around as long long so that one atomic member fits both systems' types.
constexpr long long NO_SOCK = -1;
void close_sock(long long s) { ::closesocket(static_cast<SOCKET>(s)); }
void shut_sock(long long s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
bool sock_ok(sock_t s) { return s != INVALID_SOCKET; }
#else
using sock_t = int;
constexpr long long NO_SOCK = -1;
void close_sock(long long s) { ::close(static_cast<int>(s)); }
void shut_sock(long long s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
bool sock_ok(sock_t s) { return s >= 0; }
#endif

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:port, or NO_SOCK. On POSIX with address reuse, which only
// skips the closed connections of earlier signals (TIME_WAIT, a minute after a second start):
// without it a restart or a new start then took the port for a running copy. Windows' reuse
// would let a second copy bind beside the first, so none there (its mutex decides anyway).
long long listen_on(int port) {
  sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!sock_ok(s)) return NO_SOCK;
#ifndef _WIN32
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a = loopback(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 2) != 0) {
    close_sock(static_cast<long long>(s));
    return NO_SOCK;
  }
  return static_cast<long long>(s);
}

// A bare connection to 127.0.0.1:port within `seconds`; nothing is sent.
bool knock(int port, double seconds) {
  sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!sock_ok(s)) return false;
  sockaddr_in a = loopback(port);
#ifdef _WIN32
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
#else
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
  // A non-blocking connect may succeed at once, fail at once or stay pending; only the last is
  // waited for.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) {
#ifdef _WIN32
    bool pending = ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    bool pending = errno == EINPROGRESS;
#endif
    if (pending) {
      fd_set w;
      FD_ZERO(&w);
      FD_SET(s, &w);
      timeval tv{static_cast<long>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e6)};
      if (::select(static_cast<int>(s) + 1, nullptr, &w, nullptr, &tv) > 0) {
        // Writable only means the attempt has ended; SO_ERROR tells whether it connected.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        ok = err == 0;
      }
    }
  }
  close_sock(static_cast<long long>(s));
  return ok;
}

}  // namespace

// Hooks left empty get defaults, so later calls need no check. Without server_answers the server
// never counts as ready; start_server has no default and is tested in run().
Shell::Shell(WindowOps& windows, ShellConfig config) : w_(windows), cfg_(std::move(config)) {
  if (!cfg_.sleep) cfg_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!cfg_.open_browser) cfg_.open_browser = [](const std::string&) {};
  if (!cfg_.exit_process) cfg_.exit_process = [](int code) { std::_Exit(code); };
  if (!cfg_.server_answers) cfg_.server_answers = [] { return false; };
}

Shell::~Shell() { stop(); }

std::string Shell::url() const { return "http://127.0.0.1:" + std::to_string(cfg_.port); }

// Before the loop runs, fn is called in place, so the caller must then be the UI thread.
void Shell::on_ui(const std::function<void()>& fn) {
  if (!loop_running_) {
    fn();
    return;
  }
  // The promise is shared and fn is copied because the caller may give up after 5 seconds while
  // the queued call still comes later. An exception from fn is dropped, and done is set regardless
  // so that the caller is not held up.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  w_.call_on_ui([fn, done] {
    try {
      fn();
    } catch (...) {
    }
    done->set_value();
  });
  // A loop that has ended never runs it; the caller must not hang on that.
  fut.wait_for(std::chrono::seconds(5));
}

// The system's own rule decides when there is one; otherwise the bind does, and the socket is
// kept. It already listens, so a second start's knock waits in the backlog until _ipc_listener
// accepts it.
bool Shell::_single_instance() {
  if (auto own = w_.claim_single_instance()) return *own;
  long long s = listen_on(ipc_port());
  if (s == NO_SOCK) return false;
  ipc_sock_ = s;
  return true;
}

void Shell::_signal_existing() {
  if (!knock(ipc_port(), 2.0)) {
    try {
      cfg_.open_browser(url());
    } catch (...) {
    }
  }
}

void Shell::_ipc_listener() {
  long long s = ipc_sock_.load();
  if (s == NO_SOCK) {
    s = listen_on(ipc_port());
    if (s == NO_SOCK) return;  // second starts then open the browser
    ipc_sock_ = s;
  }
  while (!stop_) {
    sock_t c = ::accept(static_cast<sock_t>(s), nullptr, nullptr);
    // stop() wakes the accept by shutting the socket, which must not count as a request.
    if (stop_) {
      if (sock_ok(c)) close_sock(static_cast<long long>(c));
      break;
    }
    if (!sock_ok(c)) {
      cfg_.sleep(0.05);
      continue;
    }
    close_sock(static_cast<long long>(c));
    try {
      open_main();
    } catch (...) {
    }
  }
}

bool Shell::_wait_server(double seconds) {
  // The limit counts pauses: 25 / 0.25 gives 100 attempts, and the time spent inside them comes on
  // top. A throwing attempt counts as no answer.
  int attempts = static_cast<int>(seconds / WAIT_PAUSE);
  for (int i = 0; i < attempts; ++i) {
    try {
      if (cfg_.server_answers()) return true;
    } catch (...) {
    }
    cfg_.sleep(WAIT_PAUSE);
  }
  return false;
}

bool Shell::make_main_window() {
  MainWindowSpec spec;
  spec.title = APP_TITLE;
  spec.url = url();
  bool ok = w_.make_main(spec, [this] { w_.hide_main(); });
  main_made_ = ok;
  return ok;
}

void Shell::open_main() {
  on_ui([this] {
    if (main_made_) w_.show_main();
  });
  clear_pet_dismiss();
}

// The icon and the window go first because std::_Exit, the default exit_process, runs no
// destructors. The background threads are not joined here.
void Shell::quit() {
  stop_ = true;
  try {
    on_ui([this] {
      w_.remove_tray();
      if (main_made_) w_.destroy_main();
    });
  } catch (...) {
  }
  cfg_.exit_process(0);
}

void Shell::_tray() {
  TraySpec spec;
  spec.name = APP_TITLE;
  spec.title = APP_TITLE;
  spec.icon_path = cfg_.icon_path;
  spec.items = {{"열기", [this] { open_main(); }, true}, {"종료", [this] { quit(); }, false}};
  // Copied in: a UI thread that answers after on_ui gave up waiting must not see a dead frame.
  on_ui([this, spec] {
    if (!w_.make_tray(spec)) std::cerr << "tray: no tray on this desktop" << std::endl;
  });
}

bool Shell::_ensure_pet() {
  if (pet_made_) return true;
  auto screen = w_.first_screen();
  if (!screen) return false;
  PetWindowSpec spec;
  spec.title = "Quillory Pet";
  spec.url = url() + "/pet?win=1";
  // On a 1920 by 1080 screen the pet lands at x = 1920 - 260 - 24 = 1636 and y = 1080 - 230 - 64 =
  // 786.
  spec.x = screen->width - PET_W - PET_RIGHT;
  spec.y = screen->height - PET_H - PET_BOTTOM;
  pet_made_ = w_.make_pet(spec);
  return pet_made_;
}

void Shell::pet_tick_once() {
  bool wanted = pet_wanted();
  on_ui([this, wanted] {
    if (wanted && !pet_shown_) {
      if (pet_made_)
        w_.show_pet();
      else
        _ensure_pet();
      // Stays false when the window could not be made, so the next tick tries again.
      pet_shown_ = pet_made_.load();
    } else if (!wanted && pet_shown_ && pet_made_) {
      w_.hide_pet();
      pet_shown_ = false;
    }
  });
  if (take_pet_focus_request()) on_ui([this] {
      if (main_made_) w_.show_main();
    });
}

void Shell::_pet_tick() {
  while (!stop_) {
    try {
      pet_tick_once();
    } catch (const std::exception& e) {
      std::cerr << "pet tick: " << e.what() << std::endl;
    }
    cfg_.sleep(cfg_.tick_seconds);
  }
}

void Shell::stop() {
  // A repeated call still joins while threads are left, because quit() sets stop_ without joining.
  if (stop_.exchange(true) && threads_.empty()) return;
  long long s = ipc_sock_.exchange(NO_SOCK);
  if (s != NO_SOCK) {
    // On Linux closing alone does not wake a thread blocked in accept; the shutdown does. stop_ is
    // already set, so the listener then leaves its loop.
    shut_sock(s);
    close_sock(s);
  }
  std::lock_guard lk(mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

int Shell::run() {
  // Claimed before the server starts, so a second copy leaves without starting one.
  if (!_single_instance()) {
    _signal_existing();
    return 0;
  }
  if (cfg_.start_server) cfg_.start_server();
  if (!_wait_server()) {
    w_.message_box(START_FAILED, APP_TITLE);
    return 1;
  }
  if (!make_main_window()) {
    w_.message_box(START_FAILED, APP_TITLE);
    return 1;
  }
  w_.run_ui_loop([this] {
    // Set before the threads start, so that their on_ui calls go to the UI thread instead of
    // running in place.
    loop_running_ = true;
    {
      std::lock_guard lk(mu_);
      threads_.emplace_back([this] { _ipc_listener(); });
      threads_.emplace_back([this] { _pet_tick(); });
    }
    _tray();
  });
  loop_running_ = false;
  return 0;
}

ShellConfig default_config() {
  ShellConfig c;
  c.port = paths().PORT;
  c.start_server = [] {
    std::thread([] {
      // An exception leaving a thread would end the whole process, so it is caught and printed
      // here.
      try {
        EntryOptions o;
        o.open_page_when_taken = false;
        main_entry(o);
      } catch (const std::exception& e) {
        std::cerr << "Quillory: " << e.what() << std::endl;
      }
    }).detach();
  };
  // Copied, since the lambda outlives the local c.
  int port = c.port;
  c.server_answers = [port] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(1, 0);
    size_t got = 0;
    auto res = cli.Get("/api/config", httplib::Headers{}, [&](const char*, size_t n) {
      got += n;
      return got < 64;  // a few bytes say it answers
    });
    // Cutting the read at 64 bytes makes httplib report an error without a response, so the bytes
    // received decide then. A 40-byte body is read to its end and needs status 200.
    return res ? res->status == 200 : got > 0;
  };
  c.open_browser = [](const std::string& u) { open_in_browser(u); };
#if defined(_WIN32) || defined(__APPLE__)
  // The tray and the status bar take a bitmap (missing: the plain dark image, or a text).
  c.icon_path = (std::filesystem::path(paths().BASE) / "menubar.png").string();
#else
  c.icon_path = (std::filesystem::path(paths().BASE) / "packaging" / "linux" / "quillory.svg").string();
#endif
  return c;
}

int run_desktop(WindowOps& windows) {
  startup();
  Shell shell(windows, default_config());
  return shell.run();
}

}  // namespace quillory::shell
