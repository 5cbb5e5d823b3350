#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory::test {

// A fresh home, data folder and working folder under a temporary directory, with the
// environment pointing at them and start-up run again. The stand-in CLI is on PATH as
// `claude`. Removed on destruction.
class TestEnv {
 public:
  explicit TestEnv(bool init_database = true);
  ~TestEnv();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path work() const { return root_ / "work"; }
  // Re-runs start-up (and the database preparation) as a restart would.
  void restart(bool init_database = true);
  // Inserts a card directly; returns its id.
  long long add_card(const nlohmann::json& fields);
  nlohmann::json card(long long id);

 private:
  std::filesystem::path root_;
};

// Writes a scenario file for the stand-in CLI and returns its path.
std::string write_scenario(const std::filesystem::path& dir, const nlohmann::json& scenario,
                           const std::string& name = "scenario.json");

// The session ids hidden from the session list, as the settings hold them.
std::vector<std::string> hidden_sessions();

// Writes `data` to `p` as it is, making the folders on the way.
void put(const std::filesystem::path& p, const std::string& data);
// The contents of `p`, or "<missing>".
std::string slurp(const std::filesystem::path& p);
// The permission bits of `p`, or -1 when it does not exist.
int mode_of(const std::filesystem::path& p);

// The stand-in's invocation log (the file in FAKE_CLAUDE_LOG): one object per run, in order.
std::vector<nlohmann::json> fake_log_lines(const std::string& file);
// The logged run of card `card_id` (its ZEM_CARD), or null before that run started.
nlohmann::json fake_log_for(const std::string& file, long long card_id);

}  // namespace quillory::test
