// Session transcripts for tests: the fixture files under tests/fixtures/transcripts with
// their placeholders filled, and generated ones, written into the test home's projects folder.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace quillory::test {

// A transcript line, written as the CLI writes it.
inline std::string jline(const nlohmann::json& record) { return record.dump() + "\n"; }

// A string for a placeholder inside a JSON string of a fixture.
inline std::string json_escaped(const std::string& s) {
  std::string q = nlohmann::json(s).dump();
  return q.substr(1, q.size() - 2);
}

// tests/fixtures/transcripts/<name> with @WORKDIR@, @SID@ and @RULES@ (the rule preamble up to
// and including its task separator) filled in.
inline std::string fixture_transcript(const std::string& name, const std::string& sid, const std::string& rules = "") {
  std::string text = read_file(std::filesystem::path(QUILLORY_TEST_DIR) / "fixtures" / "transcripts" / name).value();
  text = replace_all(text, "@WORKDIR@", json_escaped(WORKDIR()));
  text = replace_all(text, "@SID@", json_escaped(sid));
  return replace_all(text, "@RULES@", json_escaped(rules));
}

inline void set_mtime(const std::filesystem::path& p, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(t));
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Writes `<projects folder>/<project>/<sid>.jsonl`; with `mtime` its modification time is set.
inline std::filesystem::path write_transcript(const std::string& project, const std::string& sid,
                                              const std::string& text, double mtime = 0) {
  std::filesystem::path p = std::filesystem::path(paths().PROJECTS_DIR) / project / (sid + ".jsonl");
  put(p, text);
  if (mtime > 0) set_mtime(p, mtime);
  return p;
}

// The session a logged run of the stand-in resumed (its `--resume` argument), or "".
inline std::string resumed_session(const nlohmann::json& run) {
  const nlohmann::json& argv = run["argv"];
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--resume" && argv[i + 1].is_string()) return argv[i + 1].get<std::string>();
  return "";
}

// A conversation record of the main line (or the side chain) in `cwd`.
inline nlohmann::json convo_record(const std::string& type, const nlohmann::json& content, const std::string& cwd,
                                   bool side = false) {
  nlohmann::json r = {{"type", type}, {"isSidechain", side}, {"message", {{"role", type}, {"content", content}}}};
  if (!cwd.empty()) r["cwd"] = cwd;
  return r;
}

}  // namespace quillory::test
