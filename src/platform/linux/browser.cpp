#include <exception>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "util/process.h"

namespace quillory {

void open_in_browser(const std::string& url) {
  try {
    ProcessOptions o;
    o.argv = {"xdg-open", url};
    // The browser it starts may outlive us: it must not write into our pipes.
    o.discard_output = true;
    // Detached in a group of its own; it outlives nothing of ours.
    auto p = Process::spawn(o);
    std::thread([p = std::shared_ptr<Process>(std::move(p))] { p->wait(); }).detach();
  } catch (const std::exception&) {
  }
}

}  // namespace quillory
