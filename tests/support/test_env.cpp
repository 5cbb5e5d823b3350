#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "engine/live.h"
#include "engine/worker.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"

namespace quillory::test {

namespace fs = std::filesystem;

namespace {
// The stand-in appears on PATH as `claude` through a folder holding one link to it.
std::string fake_bin_dir(const fs::path& root) {
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_symlink(FAKE_CLAUDE, bin / "claude", ec);
  return bin.string();
}
}  // namespace

TestEnv::TestEnv(bool init_database) {
  std::string tmpl = (fs::temp_directory_path() / "quillory-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  fs::create_directories(home());
  fs::create_directories(work());
  static std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string path = fake_bin_dir(root_) + ":" + original_path;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("QUILLORY_DATA", data().c_str(), 1);
  ::setenv("CLAUDE_HOME", work().c_str(), 1);
  ::unsetenv("QUILLORY_PORT");
  ::unsetenv("FAKE_CLAUDE_SCENARIO");
  ::unsetenv("FAKE_CLAUDE_LOG");
  restart(init_database);
}

TestEnv::~TestEnv() {
  // No run may outlive its test: stop picking, end every CLI group, let the runners finish.
  stop_worker();
  kill_all_procs();
  wait_for_runners(10);
  reset_live_for_tests();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestEnv::restart(bool init_database) {
  startup();
  if (init_database) init_db();
}

long long TestEnv::add_card(const nlohmann::json& fields) {
  nlohmann::json f = fields;
  if (!f.contains("title")) f["title"] = "t";
  if (!f.contains("prompt")) f["prompt"] = "p";
  if (!f.contains("workdir")) f["workdir"] = WORKDIR();
  if (!f.contains("created_at")) f["created_at"] = now_seconds();
  std::string cols, marks;
  std::vector<Param> params;
  for (auto& [k, v] : f.items()) {
    // Column names come from the test's own literals, never from outside input.
    cols += (cols.empty() ? "" : ",") + k;
    marks += marks.empty() ? "?" : ",?";
    if (v.is_number_integer()) params.emplace_back(v.get<long long>());
    else if (v.is_number()) params.emplace_back(v.get<double>());
    else if (v.is_null()) params.emplace_back(nullptr);
    else params.emplace_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  auto c = db();
  c.run("INSERT INTO cards (" + cols + ") VALUES (" + marks + ")", params);
  return c.last_insert_id();
}

nlohmann::json TestEnv::card(long long id) {
  auto c = db();
  auto r = c.query_one("SELECT * FROM cards WHERE id=?", {id});
  return r ? *r : nlohmann::json();
}

std::string write_scenario(const fs::path& dir, const nlohmann::json& scenario, const std::string& name) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  std::ofstream(p) << scenario.dump(2);
  return p.string();
}

std::vector<std::string> hidden_sessions() {
  std::vector<std::string> out;
  for (auto& v : setting("hidden_sessions", nlohmann::json::array())) out.push_back(v.get<std::string>());
  return out;
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

int mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::vector<nlohmann::json> fake_log_lines(const std::string& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  // A line still being written is not a run yet.
  while (std::getline(in, line)) {
    nlohmann::json j = parse_json_or(line, nlohmann::json());
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json fake_log_for(const std::string& file, long long card_id) {
  for (auto& l : fake_log_lines(file))
    if (l.value("env", nlohmann::json::object()).value("ZEM_CARD", "") == std::to_string(card_id)) return l;
  return nullptr;
}

}  // namespace quillory::test
