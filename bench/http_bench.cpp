// Requests per second and tail latency of the HTTP frame on loopback, measured with wrk
// (64 connections): GET /api/config and a 20 KB upload under /static/uploads/.
// Usage: http_bench [seconds per run, default 10]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "server/http.h"
#include "server/settings.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The word after `label` in wrk's report, "?" when it is not there.
std::string grab(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return "?";
  at = text.find_first_not_of(" \t", at + label.size());
  auto end = text.find_first_of(" \t\n", at);
  return text.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::cerr << "wrk is not installed\n";
    return 1;
  }
  char tmpl[] = "/tmp/quillory-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "home");
  fs::create_directories(root / "work");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("QUILLORY_DATA", (root / "data").c_str(), 1);
  ::setenv("CLAUDE_HOME", (root / "work").c_str(), 1);
  quillory::startup();
  std::ofstream(fs::path(quillory::paths().UPLOADS_DIR) / "bench.png", std::ios::binary) << std::string(20 * 1024, 'x');

  quillory::HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  std::printf("%-28s %12s %10s %10s\n", "target (64 connections)", "req/s", "p50", "p99");
  for (const char* path : {"/api/config", "/static/uploads/bench.png"}) {
    std::string out = run("wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency " + base + path + " 2>&1");
    std::string non2xx = grab(out, "Non-2xx or 3xx responses:");
    std::string note = non2xx == "?" ? "" : "  (non-2xx: " + non2xx + ")";
    std::printf("%-28s %12s %10s %10s%s\n", path, grab(out, "Requests/sec:").c_str(), grab(out, "50%").c_str(),
                grab(out, "99%").c_str(), note.c_str());
  }
  srv.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
