#include "util/progress.h"

#include <atomic>

#include "util/strings.h"

namespace quillory {
namespace {
std::atomic<double> g_tick{8.0};
}

double progress_tick_interval() { return g_tick; }
void set_progress_tick_interval(double seconds) { g_tick = seconds > 0 ? seconds : 8.0; }

json progress_log(const std::string& line) { return {{"type", "log"}, {"line", line}}; }

std::string progress_text(const std::string& line) { return utf8_cut(rtrim(utf8_sanitize(line)), 200); }

bool relay_progress(Process& p, const std::function<bool(const json&)>& emit) {
  std::string line;
  while (true) {
    switch (p.read_line_for(line, progress_tick_interval())) {
      case Process::Wait::ended:
        return true;
      case Process::Wait::silent:
        if (!emit({{"type", "tick"}})) return false;
        break;
      case Process::Wait::line: {
        std::string t = progress_text(line);
        if (t.empty()) break;
        if (!emit(progress_log(t))) return false;
        break;
      }
    }
  }
}

}  // namespace quillory
