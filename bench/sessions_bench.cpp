// list_sessions over a corpus of 5,000 transcripts made by the shared generator (10 projects
// of 500 sessions, about 30 lines each): the first listing (every peek read from disk), the
// repeated listing (peek cache), a listing that walks every transcript, and searches for
// words found only in bodies. The working folder is the first project's root, as a user's
// board sees it.
// Usage: sessions_bench [corpus folder=/tmp/quillory-sessions-corpus] [repeats=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/settings.h"
#include "workspace/sessions.h"
#include "workspace/transcripts.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The corpus is made once and kept: the generator's output is the same for the same arguments.
bool ensure_corpus(const fs::path& dir) {
  if (fs::is_directory(dir / "projects")) return true;
  std::string gen = (fs::path(QUILLORY_SOURCE_DIR) / ".." / "shared" / "tools" / "gen_transcripts.py").string();
  std::string cmd = "python3 '" + gen + "' '" + dir.string() + "' 10 500 30 quillory-bench --jobs 4";
  std::fprintf(stderr, "making the corpus: %s\n", cmd.c_str());
  return std::system(cmd.c_str()) == 0;
}

// The root folder of the first project: the shortest cwd its sessions ran in.
std::string first_project_root(const fs::path& projects) {
  std::vector<fs::path> dirs;
  for (auto& e : fs::directory_iterator(projects))
    if (e.is_directory()) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  std::string best;
  int seen = 0;
  for (auto& e : fs::directory_iterator(dirs.front())) {
    if (e.path().extension() != ".jsonl" || ++seen > 40) continue;
    std::string cwd = _peek_session(e.path().string()).cwd;
    if (!cwd.empty() && (best.empty() || cwd.size() < best.size())) best = cwd;
  }
  return best;
}

void row(const char* label, const std::vector<double>& ms, size_t listed) {
  bench::Stats s = bench::stats(ms);
  std::printf("%-44s n=%-3zu median %8.2f ms  p90 %8.2f ms  min %8.2f ms  (%zu listed)\n", label, s.n, s.median, s.p90,
              s.min, listed);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/quillory-sessions-corpus");
  int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  if (!ensure_corpus(corpus)) return 2;
  bench::TempHome home;
  fs::create_directories(fs::path(paths().PROJECTS_DIR).parent_path());
  fs::create_symlink(fs::absolute(corpus / "projects"), paths().PROJECTS_DIR);
  size_t files = 0;
  for (auto& p : fs::directory_iterator(corpus / "projects"))
    for (auto& f : fs::directory_iterator(p.path())) files += f.path().extension() == ".jsonl";
  set_workdir(first_project_root(corpus / "projects"));
  std::printf("corpus: %zu transcripts in %s; working folder %s\n", files, corpus.c_str(), WORKDIR().c_str());

  auto t0 = std::chrono::steady_clock::now();
  size_t n = list_sessions().size();
  row("first listing (peeks read from disk)", {ms_since(t0)}, n);

  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    t0 = std::chrono::steady_clock::now();
    n = list_sessions().size();
    ms.push_back(ms_since(t0));
  }
  row("repeated listing (peek cache)", ms, n);

  ms.clear();
  for (int i = 0; i < repeats; ++i) {
    t0 = std::chrono::steady_clock::now();
    n = list_sessions(200, true).size();
    ms.push_back(ms_since(t0));
  }
  row("repeated board listing (kanban=1)", ms, n);

  // A folder without sessions: every transcript is walked and peeked.
  std::string empty = (home.root() / "work").string();
  set_workdir(empty);
  t0 = std::chrono::steady_clock::now();
  n = list_sessions().size();
  row("first listing walking all (other folder)", {ms_since(t0)}, n);
  ms.clear();
  for (int i = 0; i < repeats; ++i) {
    t0 = std::chrono::steady_clock::now();
    n = list_sessions().size();
    ms.push_back(ms_since(t0));
  }
  row("repeated listing walking all", ms, n);
  set_workdir(first_project_root(corpus / "projects"));

  // Body words: "Kanban" only in a few prompts' bodies; the last never occurs, so every
  // listed session's first 400,000 characters are read.
  for (const char* word : {"deploy docker", "kanban", "zq-never-written"}) {
    ms.clear();
    for (int i = 0; i < std::min(repeats, 5); ++i) {
      t0 = std::chrono::steady_clock::now();
      n = list_sessions(200, false, word).size();
      ms.push_back(ms_since(t0));
    }
    std::string label = std::string("search \"") + word + "\"";
    row(label.c_str(), ms, n);
  }
  return 0;
}
