// _expand_mentions of a prompt with 10 file mentions (200 KB files, mixed Korean and ASCII,
// one data URI each) and 5 card references (20,000-character results).
// Usage: prompt_bench [calls=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/prompt.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"

using namespace quillory;

int main(int argc, char** argv) {
  // `atoi` gives 0 for text that is no number, so the floor of 1 guarantees at least one sample.
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // Must come before `init_db()`, since it points the environment at the temporary folders.
  bench::TempHome home;
  init_db();

  std::string line = "보고서 3장의 표를 다시 정리한다. Keep the numbers exact; 단위는 원. 0123456789\n";
  std::string body;
  while (body.size() < 200000 - 200) body += line;
  // The loop stops at 2,082 lines of 96 bytes, so the middle, byte 99,936, falls between two lines
  // and splits no Korean character.
  body.insert(body.size() / 2, " data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg== ");
  std::string prompt = "아래 파일들을 검토해 요약해 주세요.";
  for (int i = 0; i < 10; ++i) {
    std::string name = "doc" + std::to_string(i) + ".md";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(home.work() / name, std::ios::binary) << body;
    prompt += " @" + name;
  }
  std::string result;
  while (result.size() < 60000) result += "완료: 표를 고쳤습니다. ";
  {
    auto c = db();
    for (int i = 0; i < 5; ++i) {
      c.run("INSERT INTO cards (title, prompt, result, workdir, created_at) VALUES (?, 'p', ?, ?, ?)",
            {"참조 " + std::to_string(i), result, WORKDIR(), now_seconds()});
      // The mention uses the id the database assigned, so it matches the inserted row.
      prompt += " #" + std::to_string(c.last_insert_id());
    }
  }

  size_t out_size = _expand_mentions(prompt).size();  // warm the page cache and the patterns
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // The returned string is destroyed before `t1`, so freeing it is timed too.
    size_t n = _expand_mentions(prompt).size();
    auto t1 = std::chrono::steady_clock::now();
    // Compares lengths only, not contents.
    if (n != out_size) return 2;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // With 200 samples, p90 sits at position 179.1, between sorted samples 179 and 180.
  bench::Stats st = bench::stats(ms);
  std::printf("_expand_mentions: 10 files x %zu bytes + 5 cards -> %zu bytes out\n", body.size(), out_size);
  std::printf("calls=%d  median=%.3f ms  p90=%.3f ms  min=%.3f ms  max=%.3f ms\n", calls, st.median, st.p90, st.min,
              st.max);
  return 0;
}
