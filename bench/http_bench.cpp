// Requests per second and tail latency of the HTTP frame on loopback, measured with wrk
// (64 connections): GET /api/config and a 20 KB upload under /static/uploads/.
// Usage: http_bench [seconds per run, default 10]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "server/http.h"
#include "core/settings.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (!quillory::bench::have_wrk()) return 1;
  quillory::bench::TempHome home;
  std::ofstream(fs::path(quillory::paths().UPLOADS_DIR) / "bench.png", std::ios::binary) << std::string(20 * 1024, 'x');

  quillory::HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  quillory::bench::wrk_header("target (64 connections)");
  for (const char* path : {"/api/config", "/static/uploads/bench.png"})
    quillory::bench::wrk_row(path, base + path, seconds);
  srv.stop();
  return 0;
}
