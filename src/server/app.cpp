#include "server/app.h"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "engine/hooks.h"
#include "engine/live.h"
#include "engine/worker.h"
#include "platform/platform.h"
#include "core/board_db.h"
#include "server/http.h"
#include "core/settings.h"
#include "util/fs.h"

namespace quillory {
namespace {

std::atomic<bool> g_interrupted{false};

}  // namespace

int main_entry() {
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupts are taken by one thread with sigwait, so no handler runs inside the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  startup();
  const Paths& p = paths();
  std::error_code ec;
  fs::create_directories(p.STATIC, ec);

  std::string url = "http://127.0.0.1:" + std::to_string(p.PORT);
  static HttpServer server;
  // Bind before touching the board: when another copy already serves this port it owns the
  // database, and this process must neither repair its running cards nor pick its cards.
  // Open the page instead and leave.
  if (!server.bind(p.PORT)) {
    open_in_browser(url);
    return 0;
  }
  init_db();
  on_workdir_change(install_hooks);
  if (!json_str(settings_snapshot(), "workdir").empty()) install_hooks(WORKDIR());
  start_worker();

  std::string line(54, '=');
  int conc = run_settings().CONCURRENCY;
  std::cout << line << "\n"
            << " Quillory  →  " << url << "\n"
            << line << "\n"
            << " 엔진     : " << CLAUDE_BIN() << "\n"
            << " 작업폴더 : " << WORKDIR() << "\n"
            << " 동시상한 : " << (conc == 0 ? std::string("무제한") : std::to_string(conc))
            << "   (비용 상한 없음 — 구독제)\n"
            << " 종료     : Ctrl+C\n"
            << line << std::endl;

  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    g_interrupted = true;
    server.stop();
  }).detach();
  server.serve();
  stop_worker();
  kill_all_procs();
  wait_for_runners(5);
  if (g_interrupted) std::cout << "\n종료" << std::endl;
  return 0;
}

}  // namespace quillory
