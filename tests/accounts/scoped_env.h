// Environment variables set for the children a test starts, taken back at its end.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillory::test {

class ScopedEnv {
 public:
  void set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }
  ~ScopedEnv() {
    for (auto& [k, v] : old_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    for (auto& [n, _] : old_)
      if (n == k) return;
    const char* v = std::getenv(k.c_str());
    old_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace quillory::test
