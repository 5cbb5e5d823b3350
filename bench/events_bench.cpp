// Latency of GET /api/events, the page's most frequent poll, with 50 running cards: 50 real
// child processes in the running-process map (so every answer polls 50 exit states), a live
// record, delegations and a goal record per card, a full log and a waiting note for every
// fifth card. Measured with wrk, 64 connections on loopback; the empty board and a single
// connection for comparison.
// Usage: events_bench [seconds per run, default 10]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/live.h"
#include "server/http.h"
#include "server/settings.h"
#include "util/json.h"
#include "util/process.h"

namespace fs = std::filesystem;
using namespace quillory;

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

// The word after `label` in wrk's report, "?" when it is not there. The label must start a
// word, so "50%" does not match inside the "89.50%" of the Stdev column.
std::string grab(const std::string& text, const std::string& label) {
  size_t at = 0;
  while ((at = text.find(label, at)) != std::string::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n')
    at += label.size();
  if (at == std::string::npos) return "?";
  at = text.find_first_not_of(" \t", at + label.size());
  auto end = text.find_first_of(" \t\n", at);
  return text.substr(at, end - at);
}

void measure(const std::string& label, const std::string& url, int seconds, int conns = 64) {
  std::string threads = conns < 4 ? std::to_string(conns) : "4";
  std::string out = run("wrk -t" + threads + " -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                        "s --latency " + url + " 2>&1");
  std::string non2xx = grab(out, "Non-2xx or 3xx responses:");
  std::string note = non2xx == "?" ? "" : "  (non-2xx: " + non2xx + ")";
  std::printf("%-26s %12s %10s %10s %10s%s\n", label.c_str(), grab(out, "Requests/sec:").c_str(),
              grab(out, "50%").c_str(), grab(out, "90%").c_str(), grab(out, "99%").c_str(), note.c_str());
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
  startup();

  HttpServer srv;
  if (!srv.bind(0)) return 1;
  srv.start();
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/events";

  std::printf("%-26s %12s %10s %10s %10s\n", "GET /api/events, 64 conn.", "req/s", "p50", "p90", "p99");
  measure("no card running", url, seconds);
  measure("no card, 1 connection", url, seconds, 1);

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
  size_t bytes = dump_json(events_snapshot()).size();
  measure("50 cards running", url, seconds);
  measure("50 cards, 1 connection", url, seconds, 1);
  std::printf("answer size with 50 cards: %zu bytes\n", bytes);

  for (auto& p : procs) p->kill_group(9);
  for (auto& p : procs) p->wait();
  srv.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
