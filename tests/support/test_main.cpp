#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Like the program itself, a test program leaves without running static destructors: a
// detached runner or connection thread that is still winding down must never read a global
// that is already gone.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
