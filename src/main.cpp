#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "server/app.h"

int main() {
  try {
    return quillory::main_entry();
  } catch (const std::exception& e) {
    std::cerr << "Quillory: " << e.what() << std::endl;
    return 1;
  }
}
