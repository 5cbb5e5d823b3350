#include <exception>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "util/process.h"

namespace quillory {

bool start_detached(const std::vector<std::string>& argv) {
  try {
    ProcessOptions o;
    o.argv = argv;
    // What it starts may outlive us: it must not write into our pipes.
    o.discard_output = true;
    auto p = Process::spawn(o);
    std::thread([p = std::shared_ptr<Process>(std::move(p))] { p->wait(); }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void open_in_browser(const std::string& url) { start_detached({"xdg-open", url}); }

}  // namespace quillory
