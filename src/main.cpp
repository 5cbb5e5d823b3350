#include <cstdlib>
#include <iostream>

#include "platform/platform.h"
#include "server/app.h"

int main(int argc, char** argv) {
  quillory::remember_argv(argc, argv);
  int rc = 1;
  try {
    rc = quillory::main_entry();
  } catch (const std::exception& e) {
    std::cerr << "Quillory: " << e.what() << std::endl;
  }
  // Runner and connection threads may still be about; leave without running static
  // destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(rc);
}
