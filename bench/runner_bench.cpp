// Card start latency and throughput of the worker loop and card runner.
//
// (a) 200 single cards, one after the other: time from the card's insert as `todo` (plus
//     notify_todo) to the start of its CLI process. The CLI is this very program acting as a
//     wrapper: its main() writes a time stamp first thing, then execs the stand-in CLI. The
//     figure therefore includes the exec and the wrapper's dynamic linking (an upper bound of
//     the process start); the stand-in's own start (Python) is shown separately.
// (b) 200 `todo` cards at once with concurrency 0: time until all are `done`.
//
// Run: build/bench/runner_bench [cards]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/worker.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

// The wrapper: stamp, then become the stand-in CLI.
int wrap(const char* stamp, char** argv) {
  double t = bench::wall_seconds();
  const char* card = std::getenv("ZEM_CARD");
  char line[96];
  int n = std::snprintf(line, sizeof line, "%s %.6f\n", card ? card : "?", t);
  int fd = ::open(stamp, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (::write(fd, line, static_cast<size_t>(n)) < 0) std::perror("stamp");
    ::close(fd);
  }
  argv[0] = const_cast<char*>(FAKE_CLAUDE);
  ::execv(FAKE_CLAUDE, argv);
  std::perror("exec " FAKE_CLAUDE);
  return 127;
}

std::map<long long, double> read_stamps(const std::string& path) {
  std::map<long long, double> out;
  std::ifstream f(path);
  long long id;
  double t;
  std::string card;
  while (f >> card >> t) {
    try {
      id = std::stoll(card);
      out[id] = t;
    } catch (...) {
    }
  }
  return out;
}

// The stand-in's own start time ("t" of its log line), by card.
std::map<long long, double> read_fake_log(const std::string& path) {
  std::map<long long, double> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    json j = parse_json_or(line, json());
    if (!j.is_object()) continue;
    std::string card = j["env"].value("ZEM_CARD", "");
    if (!card.empty()) out[std::stoll(card)] = j.value("t", 0.0);
  }
  return out;
}

long long add_todo(const std::string& prompt) {
  auto c = db();
  c.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES (?, ?, 'todo', ?, ?)",
        {"bench", prompt, WORKDIR(), now_seconds()});
  return c.last_insert_id();
}

long long count_status(const std::string& status) {
  auto c = db();
  return row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards WHERE status=?", {status}), "n");
}

std::string status_of(long long id) {
  auto c = db();
  auto r = c.query_one("SELECT status FROM cards WHERE id=?", {id});
  return r ? row_text(*r, "status") : "";
}

void print(const char* what, std::vector<double> seconds) {
  bench::Stats s = bench::stats(std::move(seconds));
  std::printf("  %-34s median %7.2f ms  p99 %7.2f ms  mean %7.2f ms  min %6.2f  max %7.2f\n", what, s.median * 1e3,
              s.p99 * 1e3, s.mean * 1e3, s.min * 1e3, s.max * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* stamp = std::getenv("QUILLORY_BENCH_STAMP"); stamp && std::getenv("QUILLORY_BENCH_WRAP"))
    return wrap(stamp, argv);
  int cards = argc > 1 ? std::atoi(argv[1]) : 200;
  if (cards <= 0) cards = 200;

  bench::TempHome home;
  std::string stamp = (home.root() / "stamps").string(), fake_log = (home.root() / "fake.log").string();
  ::setenv("FAKE_CLAUDE_LOG", fake_log.c_str(), 1);
  ::setenv("QUILLORY_BENCH_STAMP", stamp.c_str(), 1);
  ::setenv("QUILLORY_BENCH_WRAP", "1", 1);
  ::unsetenv("FAKE_CLAUDE_SCENARIO");
  init_db();
  set_concurrency(json(0));
  set_timeout(json(0));
  set_claude_bin(fs::canonical("/proc/self/exe").string());
  start_worker();

  // (a) one card at a time
  std::vector<double> to_start, to_fake, to_done, insert;
  for (int i = 0; i < cards; ++i) {
    double t_before = bench::wall_seconds();
    long long id = add_todo("bench a");
    double t0 = bench::wall_seconds();
    notify_todo();
    if (!bench::wait_for([&] { std::string s = status_of(id); return s == "done" || s == "error"; }, 30)) {
      std::fprintf(stderr, "card %lld did not finish\n", id);
      return 1;
    }
    double t_done = bench::wall_seconds();
    auto stamps = read_stamps(stamp);
    if (!stamps.count(id)) {
      std::fprintf(stderr, "card %lld: no process start recorded (%s)\n", id, status_of(id).c_str());
      return 1;
    }
    insert.push_back(t0 - t_before);
    to_start.push_back(stamps[id] - t0);
    to_done.push_back(t_done - t0);
  }
  auto fl = read_fake_log(fake_log);
  auto stamps = read_stamps(stamp);
  for (auto& [id, t] : fl)
    if (stamps.count(id)) to_fake.push_back(t - stamps[id]);
  std::printf("(a) %d single cards, the stand-in answering at once\n", cards);
  print("insert as todo", insert);
  print("todo -> CLI process start", to_start);
  print("process start -> stand-in running", to_fake);
  print("todo -> card done", to_done);

  // Where the start latency goes: one worker pass alone, and the wrapper's own exec.
  stop_worker();
  std::vector<double> pass;
  for (int i = 0; i < 50; ++i) {
    long long id = add_todo("bench pass");
    double t = bench::wall_seconds();
    auto picked = pick_cards();
    pass.push_back(bench::wall_seconds() - t);
    auto c = db();
    c.run("UPDATE cards SET status='done' WHERE id=?", {id});
  }
  print("one worker pass (pick + commit)", pass);
  std::vector<double> exec_t;
  for (int i = 0; i < 50; ++i) {
    ProcessOptions o;
    o.argv = {fs::canonical("/proc/self/exe").string(), "--version"};
    o.env_add = {{"ZEM_CARD", "-1"}, {"FAKE_CLAUDE_LOG", "/dev/null"}};
    double t = bench::wall_seconds();
    run_capture(o, 30);
    double last = 0;
    std::ifstream f(stamp);
    std::string card;
    double ts;
    while (f >> card >> ts)
      if (card == "-1") last = ts;
    exec_t.push_back(last - t);
  }
  print("wrapper spawn -> its main()", exec_t);
  start_worker();

  // (b) all at once
  {
    auto c = db();
    c.begin();
    for (int i = 0; i < cards; ++i)
      c.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES ('bench', 'bench b', 'todo', ?, ?)",
            {WORKDIR(), now_seconds()});
    c.commit();
  }
  long long done_before = count_status("done");
  double t0 = bench::wall_seconds();
  notify_todo();
  bool ok = bench::wait_for([&] { return count_status("todo") == 0 && count_status("running") == 0; }, 600);
  double t1 = bench::wall_seconds();
  long long done = count_status("done") - done_before, errors = count_status("error");
  stop_worker();
  std::vector<double> starts;
  for (auto& [id, t] : read_stamps(stamp))
    if (t >= t0) starts.push_back(t - t0);
  std::sort(starts.begin(), starts.end());
  std::printf("(b) %d todo cards at once, concurrency 0 (%u cores)\n", cards, std::thread::hardware_concurrency());
  std::printf("  all finished: %s in %.3f s (%lld done, %lld error); last process started after %.1f ms\n",
              ok ? "yes" : "NO", t1 - t0, done, errors, starts.empty() ? 0.0 : starts.back() * 1e3);
  std::printf("  throughput %.1f cards/s\n", static_cast<double>(done) / (t1 - t0));

  return ok ? 0 : 1;
}
