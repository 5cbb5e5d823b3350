// The artifact scan of a long session and file completion over a large working folder.
// The transcript: LINES records (default 20,000): assistant text naming files, Write calls,
// and tool results of about 1 KB each, as a long run leaves them (about 25 MB). The folder:
// 40 folders of 500 files. Prints the median and the slowest of REPEATS runs.
// Usage: artifacts_bench [lines=20000] [repeats=9]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/json.h"
#include "workspace/artifacts.h"
#include "workspace/files.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <class Fn>
void measure(const char* what, int repeats, Fn fn) {
  std::vector<double> t;
  size_t n = 0;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    n = fn();
    t.push_back(ms_since(t0));
  }
  auto st = bench::stats(t);
  std::printf("%-44s median %8.1f ms   max %8.1f ms   (%zu results)\n", what, st.median, st.max, n);
}

std::string record(const std::string& type, const json& content) {
  return json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}.dump() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 9;
  bench::TempHome home;
  const fs::path w = home.work();
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 500; ++f) {
      fs::path p = w / ("dir" + std::to_string(d)) / ("file_" + std::to_string(f) + (f % 5 ? ".txt" : ".md"));
      fs::create_directories(p.parent_path());
      std::FILE* out = std::fopen(p.c_str(), "w");
      if (out) std::fclose(out);
    }
  std::string text;
  const std::string filler(1000, 'x');
  for (int i = 0; i < lines; ++i) {
    std::string name = "dir" + std::to_string(i % 40) + "/file_" + std::to_string(i % 500) + ".md";
    switch (i % 4) {
      case 0: text += record("assistant", json::array({{{"type", "text"}, {"text", "보고서 " + name + " 를 정리했습니다."}}})); break;
      case 1:
        text += record("assistant", json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "Write"},
                                                  {"input", {{"file_path", (w / name).string()}, {"content", filler}}}}}));
        break;
      default:
        text += record("user", json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", filler}}}));
    }
  }
  const fs::path transcript = home.root() / "long.jsonl";
  write_file_atomic(transcript, text);
  std::printf("transcript: %d lines, %.1f MB; folder: 20,000 files\n", lines, text.size() / 1e6);
  measure("artifacts_of_transcript", repeats, [&] { return artifacts_of_transcript(transcript.string()).size(); });
  measure("list_files(\"\")", repeats, [&] { return list_files("").size(); });
  measure("list_files(\"file_49\")", repeats, [&] { return list_files("file_49").size(); });
  return 0;
}
