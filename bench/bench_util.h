// What the benchmarks share: a throw-away home for the program, percentiles of timings, and
// running wrk and reading its report.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "util/clock.h"

namespace quillory::bench {

// Temporary home, data and working folders, with the environment pointing at them and
// start-up run; removed on destruction.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillory-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUILLORY_DATA", (root_ / "data").c_str(), 1);
    ::setenv("CLAUDE_HOME", (root_ / "work").c_str(), 1);
    startup();
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }

 private:
  std::filesystem::path root_;
};

// Seconds since the epoch, comparable across processes.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls `cond` every half millisecond until it holds or `seconds` pass.
inline bool wait_for(const std::function<bool()>& cond, double seconds) {
  double end = mono_seconds() + seconds;
  while (mono_seconds() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return cond();
}

// The p-quantile (0..1) of sorted samples, interpolated between the two nearest ranks (so
// the median of an even count is the mean of the middle two).
inline double quantile_sorted(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  double pos = std::clamp(p, 0.0, 1.0) * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct Stats {
  size_t n = 0;
  double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

inline Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = quantile_sorted(v, 0.5);
  s.p90 = quantile_sorted(v, 0.9);
  s.p99 = quantile_sorted(v, 0.99);
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

// Standard output of a shell command.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline constexpr const char* WRK = "/usr/bin/wrk";

inline bool have_wrk() {
  if (::access(WRK, X_OK) == 0) return true;
  std::fprintf(stderr, "wrk is not installed\n");
  return false;
}

// The word after `label` in wrk's report, "?" when it is not there. The label must start a
// word, so "50%" does not match inside the "89.50%" of the Stdev column.
inline std::string wrk_field(const std::string& text, const std::string& label) {
  size_t at = 0;
  while ((at = text.find(label, at)) != std::string::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n')
    at += label.size();
  if (at == std::string::npos) return "?";
  at = text.find_first_not_of(" \t", at + label.size());
  if (at == std::string::npos) return "?";
  auto end = text.find_first_of(" \t\n", at);
  return text.substr(at, end - at);
}

// Loads `url` with wrk for `seconds` and prints one row: requests/s and latency percentiles.
// `threads` 0: one a connection, four at the most.
// `header`, when given, is sent with every request ("Name: value").
inline void wrk_row(const std::string& label, const std::string& url, int seconds, int conns = 64, int threads_n = 0,
                    const std::string& header = "") {
  std::string threads = std::to_string(threads_n > 0 ? threads_n : std::min(conns, 4));
  std::string h = header.empty() ? "" : " -H '" + header + "'";
  std::string out = command_output(std::string(WRK) + " -t" + threads + " -c" + std::to_string(conns) + " -d" +
                                   std::to_string(seconds) + "s --latency" + h + " " + url + " 2>&1");
  std::string non2xx = wrk_field(out, "Non-2xx or 3xx responses:");
  std::string note = non2xx == "?" ? "" : "  (non-2xx: " + non2xx + ")";
  std::printf("%-28s %12s %10s %10s %10s%s\n", label.c_str(), wrk_field(out, "Requests/sec:").c_str(),
              wrk_field(out, "50%").c_str(), wrk_field(out, "90%").c_str(), wrk_field(out, "99%").c_str(),
              note.c_str());
}

inline void wrk_header(const std::string& title) {
  std::printf("%-28s %12s %10s %10s %10s\n", title.c_str(), "req/s", "p50", "p90", "p99");
}

}  // namespace quillory::bench
