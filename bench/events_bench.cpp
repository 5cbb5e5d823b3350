// Latency of GET /api/events, the page's most frequent poll, with 50 running cards: 50 real
// child processes in the running-process map (so every answer polls 50 exit states), a live
// record, delegations and a goal record per card, a full log and a waiting note for every
// fifth card. Measured with wrk, 64 connections on loopback, plain and compressed; the empty
// board and a single connection for comparison. Every answer is a whole one (wrk sends no
// If-None-Match), taken from the text shared until a record or an idle second changes.
// Usage: events_bench [seconds per run, default 10]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/live.h"
#include "server/compress.h"
#include "server/http.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/process.h"

namespace fs = std::filesystem;
using namespace quillory;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (!bench::have_wrk()) return 1;
  bench::TempHome home;

  HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/events";

  bench::wrk_header("GET /api/events, 64 conn.");
  bench::wrk_row("no card running", url, seconds);
  bench::wrk_row("no card, 1 connection", url, seconds, 1);

  const int cards = 50;
  std::vector<std::shared_ptr<Process>> procs;
  fs::path waiting = fs::path(paths().DATA_DIR) / "waiting";
  fs::create_directories(waiting);
  for (int id = 1; id <= cards; ++id) {
    ProcessOptions o;
    o.argv = {"sleep", "300"};
    std::shared_ptr<Process> p = Process::spawn(o);
    procs.push_back(p);
    register_proc(id, p);
    std::string key = live_key(id);
    for (int call = 0; call < 3; ++call)
      _set_live(key, "researcher", "Bash", "npm run build -- --project packages/app-" + std::to_string(call));
    note_delegation(key, "researcher", id % 2 == 0);
    note_delegation(key, "writer", false);
    _set_goal_live(key, "모든 테스트가 통과한다", id, std::string("아직 2개 실패"));
    if (id % 5 == 0) std::ofstream(waiting / key) << "report_" << id << ".xlsx\n";
  }
  std::string text = dump_json(events_snapshot());
  {
    // The route's work alone, one caller: a shared text that is still current.
    const int n = 20000;
    double t0 = mono_seconds();
    size_t sum = 0;
    for (int i = 0; i < n; ++i) sum += events_cached().text->size();
    std::printf("events_cached alone, 50 cards: %.2f us per call (%zu)\n", (mono_seconds() - t0) / n * 1e6, sum / n);
  }
  bench::wrk_row("50 cards running", url, seconds);
  bench::wrk_row("50 cards, 1 connection", url, seconds, 1);
  bench::wrk_row("50 cards, brotli", url, seconds, 64, 0, "Accept-Encoding: br");
  bench::wrk_row("50 cards, gzip", url, seconds, 64, 0, "Accept-Encoding: gzip");
  std::printf("answer size with 50 cards: %zu bytes (gzip %zu, brotli %zu)\n", text.size(),
              compress_text(text, Coding::Gzip, 0).size(), compress_text(text, Coding::Brotli, 0).size());

  for (auto& p : procs) p->kill_group(9);
  for (auto& p : procs) p->wait();
  srv.stop();
  return 0;
}
