#pragma once
#include <filesystem>
#include <string>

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

}  // namespace quillory::test
