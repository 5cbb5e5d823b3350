// Usage accounting over a generated corpus of about 1 GB (gen_transcripts.py OUT 40 50 150 7,
// made once into /tmp and kept): reading the files with cat as the floor, the first
// aggregate_usage over all days (cold cache) with the parse threads and with one, a repeated
// one (warm), one after a file was touched, the heat map, the ranking and GET /api/usage
// through the real server.
// Usage: usage_bench [corpus folder=/tmp/quillory-usage-corpus] [rounds=20]
#include <httplib.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "server/http.h"
#include "util/clock.h"
#include "util/strings.h"
#include "workspace/agent_stats.h"
#include "workspace/usage.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

const char* const ALL_FROM = "0000-01-01";
const char* const ALL_TO = "9999-12-31";

double timed(const std::function<void()>& fn) {
  double t = mono_seconds();
  fn();
  return (mono_seconds() - t) * 1000.0;
}

long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void row(const char* label, const bench::Stats& s) {
  std::printf("%-44s median %9.2f ms   p90 %9.2f ms   min %9.2f ms\n", label, s.median, s.p90, s.min);
}

bench::Stats repeat(int n, const std::function<void()>& fn) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(timed(fn));
  return bench::stats(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = argc > 1 ? argv[1] : "/tmp/quillory-usage-corpus";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (!fs::exists(fs::path(corpus) / "projects")) {
    std::string gen = std::string(QUILLORY_SOURCE_DIR) + "/tests/support/gen_transcripts.py";
    std::printf("generating the corpus into %s …\n", corpus.c_str());
    if (std::system(("python3 '" + gen + "' '" + corpus + "' 40 50 150 7").c_str()) != 0) return 1;
  }
  std::string bytes = bench::command_output("du -sb '" + corpus + "/projects' | cut -f1");
  std::string files = bench::command_output("find '" + corpus + "/projects' -name '*.jsonl' | wc -l");
  std::printf("corpus: %s bytes in %s files\n", trim(bytes).c_str(), trim(files).c_str());

  bench::TempHome home;
  fs::create_directories(home.root() / "home" / ".claude");
  fs::create_directory_symlink(fs::path(corpus) / "projects", home.root() / "home" / ".claude" / "projects");
  startup();
  init_db();

  std::string cat = "find '" + corpus + "/projects' -name '*.jsonl' -print0 | xargs -0 cat > /dev/null";
  bench::command_output(cat);  // the page cache holds the files from here on
  auto floor = repeat(3, [&] { bench::command_output(cat); });
  row("cat of every file to /dev/null", floor);

  long before = rss_kb();
  json report;
  std::vector<double> cold;
  for (int i = 0; i < 3; ++i) {
    reset_usage_cache();
    cold.push_back(timed([&] { report = aggregate_usage(ALL_FROM, ALL_TO); }));
  }
  row("aggregate_usage, cold cache (parse threads)", bench::stats(cold));
  malloc_trim(0);
  long after = rss_kb();
  std::vector<double> single;
  set_usage_threads(1);
  for (int i = 0; i < 2; ++i) {
    reset_usage_cache();
    single.push_back(timed([&] { aggregate_usage(ALL_FROM, ALL_TO); }));
  }
  row("aggregate_usage, cold cache, one thread", bench::stats(single));
  set_usage_threads(0);
  reset_usage_cache();
  aggregate_usage(ALL_FROM, ALL_TO);
  usage_archive_flush();
  row("aggregate_usage, warm cache", repeat(rounds, [&] { aggregate_usage(ALL_FROM, ALL_TO); }));
  // A session being written: one file newer, the rest from the cache.
  std::string one = trim(bench::command_output("find '" + corpus + "/projects' -name '*.jsonl' | head -1"));
  row("aggregate_usage, one file touched", repeat(rounds, [&] {
    ::utimensat(AT_FDCWD, one.c_str(), nullptr, 0);
    aggregate_usage(ALL_FROM, ALL_TO);
  }));
  row("aggregate_usage, warm, 30 days", repeat(rounds, [&] { aggregate_usage(_kst_day_offset(-29), ""); }));
  row("usage_heatmap (371 days), warm", repeat(rounds, [&] { usage_heatmap(); }));
  row("usage_pace, warm", repeat(rounds, [&] { usage_pace(); }));
  row("agent_stats, warm", repeat(rounds, [&] { agent_stats(); }));
  row("office_level, warm", repeat(rounds, [&] { office_level(); }));

  HttpServer srv;
  srv.bind(0);
  srv.start();
  httplib::Client cli("127.0.0.1", srv.port());
  std::string path = std::string("/api/usage?from=") + ALL_FROM + "&to=" + ALL_TO;
  cli.Get(path.c_str());
  row("GET /api/usage (all days), warm", repeat(rounds, [&] { cli.Get(path.c_str()); }));
  row("GET /api/usage (today)", repeat(rounds, [&] { cli.Get("/api/usage"); }));
  srv.stop();

  reset_usage_cache();
  malloc_trim(0);
  long base = rss_kb();
  aggregate_usage(ALL_FROM, ALL_TO);
  usage_archive_flush();
  malloc_trim(0);
  std::printf("memory held after a full parse: %.1f MB (resident growth; first cold run grew %.1f MB)\n",
              static_cast<double>(rss_kb() - base) / 1024.0, static_cast<double>(after - before) / 1024.0);
  auto t = report["totals"];
  std::printf("report: %lld tokens, %lld sessions, %lld messages, $%.2f\n", t["tokens"].get<long long>(),
              t["sessions"].get<long long>(), t["messages"].get<long long>(), t["cost"].get<double>());
  std::printf("cold / cat: %.2f×\n", bench::stats(cold).median / floor.median);
  return 0;
}
