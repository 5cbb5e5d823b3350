#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLORY_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLORY_LSAN 1
#endif
#endif
#ifdef QUILLORY_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// Like the program itself, a test program leaves without running static destructors: a
// detached runner or connection thread that is still winding down must never read a global
// that is already gone.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef QUILLORY_LSAN
  // _Exit skips the leak check the sanitizer runs at exit, so it runs here (and fails the
  // program when something leaked).
  __lsan_do_leak_check();
#endif
  std::_Exit(rc);
}
