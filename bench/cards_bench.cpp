// GET /api/cards with 1,000 cards on the board, 64 keep-alive connections on loopback.
// Usage: cards_bench [seconds=5] [connections=64] [cards=1000] [result lines=30] [--wrk]
// (a result line is about 110 bytes, mostly Korean)
// With --wrk the load comes from /usr/bin/wrk instead of in-process client threads.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/board.h"
#include "core/board_db.h"
#include "server/http.h"
#include "core/settings.h"
#include "util/clock.h"

using namespace quillory;

namespace {

void fill_board(int n, int result_lines) {
  std::string prompt, result;
  for (int i = 0; i < 12; ++i) prompt += "보고서의 3장을 다시 써 주세요. Keep the tables. ";
  for (int i = 0; i < result_lines; ++i) result += "완료했습니다: 표 3개를 고치고 \"요약\" 절을 추가했습니다.\n";
  std::string wd = WORKDIR();
  auto c = db();
  c.begin();
  double now = now_seconds();
  const char* statuses[] = {"todo", "running", "review", "done", "error"};
  for (int i = 0; i < n; ++i) {
    c.run("INSERT INTO cards (title, prompt, model, status, result, cost, session_id, created_at, "
          "started_at, finished_at, workdir, question, goal) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {"카드 " + std::to_string(i), prompt, "sonnet", statuses[i % 5], result, 0.0123 * i,
           "0b6f2c1e-4d5a-4c1b-9f7e-" + std::to_string(100000000000LL + i), now - 3600 + i, now - 60 + i,
           now + i, wd, i % 5 == 2 ? "어느 쪽으로 할까요?" : "", ""});
  }
  // Cards of another folder and archived ones are filtered out by the query.
  for (int i = 0; i < n / 4; ++i)
    c.run("INSERT INTO cards (title, prompt, workdir, archived, created_at) VALUES ('x', 'y', ?, ?, ?)",
          {i % 2 ? wd : std::string("/elsewhere"), i % 2, now});
  c.commit();
}

void run_threads(int port, double seconds, int conns) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::atomic<long> errors{0};
  size_t body_size = 0;
  {
    httplib::Client probe("127.0.0.1", port);
    auto r = probe.Get("/api/cards");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "probe failed\n");
      return;
    }
    body_size = r->body.size();
  }
  std::vector<std::thread> threads;
  double t0 = mono_seconds();
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      auto& mine = lat[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        double s = mono_seconds();
        auto r = cli.Get("/api/cards");
        double e = mono_seconds();
        if (!r || r->status != 200 || r->body.size() != body_size) ++errors;
        else mine.push_back((e - s) * 1000.0);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = mono_seconds() - t0;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::printf("client threads: %d connections, %.1f s, body %zu bytes\n", conns, elapsed, body_size);
  std::printf("requests %zu, errors %ld\n", all.size(), errors.load());
  bench::Stats st = bench::stats(std::move(all));
  std::printf("median %.2f ms, p99 %.2f ms, max %.2f ms\n", st.median, st.p99, st.max);
  std::printf("throughput %.0f requests/s\n", static_cast<double>(st.n) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int conns = 64, cards = 1000, result_lines = 30;
  bool wrk = false;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wrk") == 0) wrk = true;
    else pos.emplace_back(argv[i]);
  }
  if (pos.size() > 0) seconds = std::stod(pos[0]);
  if (pos.size() > 1) conns = std::stoi(pos[1]);
  if (pos.size() > 2) cards = std::stoi(pos[2]);
  if (pos.size() > 3) result_lines = std::stoi(pos[3]);

  if (wrk && !bench::have_wrk()) return 1;
  bench::TempHome home;
  init_db();
  fill_board(cards, result_lines);

  {
    // The operation alone, one caller: what each request costs before HTTP.
    size_t bytes = 0;
    for (int i = 0; i < 5; ++i) bytes += list_cards_text().size();
    const int n = 50;
    double t0 = mono_seconds();
    for (int i = 0; i < n; ++i) bytes += list_cards_text().size();
    double per = (mono_seconds() - t0) / n * 1000.0;
    std::printf("list_cards_text alone: %.2f ms per call (%zu bytes)\n", per, bytes / (n + 5));
  }

  HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::printf("board: %d cards in the working folder (+%d filtered out)\n", cards, cards / 4);

  if (wrk) {
    bench::wrk_header("GET /api/cards, wrk");
    bench::wrk_row(std::to_string(conns) + " connections",
                   "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/cards",
                   std::max(1, static_cast<int>(seconds)), conns, 8);
  } else {
    run_threads(srv.port(), seconds, conns);
  }
  srv.stop();
  return 0;
}
