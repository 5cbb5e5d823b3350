#include "fuzz_env.h"

#include <cstdio>
#include <cstdlib>

namespace quillory::fuzz {

namespace {
test::TestEnv* g_env = nullptr;
}

test::TestEnv& env() {
  if (!g_env) {
    g_env = new test::TestEnv();
    std::atexit([] {
      delete g_env;
      g_env = nullptr;
    });
  }
  return *g_env;
}

void violation(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "\n*** fuzz violation: %s\n%s\n", what.c_str(), detail.substr(0, 2000).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quillory::fuzz
