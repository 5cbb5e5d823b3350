#include "server/app.h"

#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "accounts/cli_setup.h"
#include "engine/card_notices.h"
#include "engine/chat.h"
#include "engine/hooks.h"
#include "engine/live.h"
#include "engine/scheduler.h"
#include "engine/tunnel.h"
#include "engine/worker.h"
#include "extensions/app_update.h"
#include "platform/platform.h"
#include "core/board_db.h"
#include "server/http.h"
#include "core/settings.h"
#include "util/fs.h"
#include "workspace/usage.h"

namespace quillory {
namespace {

std::atomic<bool> g_interrupted{false};

// Whether the program on the port is a copy of this one: its settings answer names both the
// version and the CLI.
bool port_serves_quillory(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(3, 0);
  auto res = cli.Get("/api/config");
  if (!res || res->status != 200) return false;
  json cfg = parse_json_or(res->body, json());
  return cfg.is_object() && cfg.contains("version") && cfg.contains("claude_bin");
}

void print_banner(const std::string& url) {
  std::string line(54, '=');
  int conc = run_settings().CONCURRENCY;
  std::cout << line << "\n"
            << " Quillory  →  " << url << "\n"
            << line << "\n";
  if (claude_found()) {
    std::cout << " 엔진     : " << CLAUDE_BIN() << "\n";
  } else {
    std::string places;
    for (auto& p : claude_search_places()) places += (places.empty() ? "" : ", ") + p;
    std::cout << " 엔진     : ⚠️ claude 도구를 찾지 못했습니다 — 설치하기 전에는 카드를 실행할 수 없습니다\n"
              << " 찾아본 곳: " << places << "\n";
  }
  std::cout << " 작업폴더 : " << WORKDIR() << "\n"
            << " 동시상한 : " << (conc == 0 ? std::string("무제한") : std::to_string(conc))
            << "   (비용 상한 없음 — 구독제)\n"
            << " 종료     : Ctrl+C\n"
            << line << std::endl;
}

}  // namespace

int main_entry(const EntryOptions& options) {
  // glibc keeps a malloc arena per thread, and every connection has a thread: after a burst
  // of polling the idle server would keep them all. Two arenas keep the same throughput.
  mallopt(M_ARENA_MAX, 2);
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
    if (port_serves_quillory(p.PORT))
      std::cout << "Quillory가 이미 실행 중입니다 → " << url << " (페이지를 엽니다)" << std::endl;
    else
      std::cout << "포트 " << p.PORT << "을(를) 다른 프로그램이 쓰고 있습니다 → " << url
                << " (QUILLORY_PORT로 다른 포트를 고를 수 있습니다)" << std::endl;
    if (options.open_page_when_taken) open_in_browser(url);
    return 0;
  }
  // Only now is this the one copy on the data folder: what a crash left behind is its own.
  remove_stale_temp_files(p.DATA_DIR);
  init_db();
  on_workdir_change(install_hooks);
  start_card_notices();
  if (!json_str(settings_snapshot(), "workdir").empty()) install_hooks(WORKDIR());
  start_worker();
  // One aggregation fills the usage cache, so the first view is quick.
  std::thread([] {
    try {
      aggregate_usage();
    } catch (const std::exception& e) {
      std::cerr << "usage: " << e.what() << std::endl;
    }
  }).detach();
  start_scheduler();
  // The tunnel reaches the server on the bound port, so it comes back only now.
  restore_tunnel();
  // The daily look for a new version of the program; a failed check shows nothing.
  start_app_update_checker();

  print_banner(url);

  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    g_interrupted = true;
    server.stop();
  }).detach();
  server.serve();
  stop_scheduler();
  stop_app_update_checker();
  tunnel_shutdown();
  stop_worker();
  // The runs were cut off by the program, not by the CLI: the cards say so as after a crash.
  try {
    interrupt_running_cards();
  } catch (const std::exception& e) {
    std::cerr << "shutdown: " << e.what() << std::endl;
  }
  kill_all_procs();
  kill_chat_procs();
  end_login();  // a sign-in still waiting for the browser goes with the program
  wait_for_runners(5);
  usage_archive_flush();
  if (g_interrupted) std::cout << "\n종료" << std::endl;
  return 0;
}

}  // namespace quillory
