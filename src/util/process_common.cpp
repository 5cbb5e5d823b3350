// The parts of Process that are the same on every system: lines out of the output buffer,
// the timed reads and run_capture. How a child starts, is read from and ends is in
// process.cpp (POSIX) and platform/windows/process_win.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/process.h"

namespace quillory {

bool take_line(std::string& buf, bool eof, std::string& line) {
  auto nl = buf.find('\n');
  if (nl != std::string::npos) {
    line.assign(buf, 0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buf.erase(0, nl + 1);
    return true;
  }
  if (!eof || buf.empty()) return false;
  line.swap(buf);
  buf.clear();
  return true;
}

bool Process::read_line(std::string& line) {
  // The buffer is searched again only when new bytes brought a line end (or the output
  // ended): a multi-megabyte line arriving in small reads must not be rescanned per read.
  bool look = true;
  while (true) {
    if (look && take_line(out_buf_, out_eof_, line)) return true;
    if (out_eof_) return false;
    bool newline = false;
    look = !fill(newline) || newline;
  }
}

Process::Wait Process::read_line_for(std::string& line, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool look = true;
  while (true) {
    if (look && take_line(out_buf_, out_eof_, line)) return Wait::line;
    if (out_eof_) return Wait::ended;
    if (std::chrono::steady_clock::now() >= until) return Wait::silent;
    bool newline = false;
    look = !fill(newline) || newline;
  }
}

std::string Process::read_bytes() {
  bool newline = false;
  while (!out_eof_) fill(newline);
  std::string all;
  all.swap(out_buf_);
  return all;
}

std::string Process::read_all() {
  std::string all, line;
  bool first = true;
  while (read_line(line)) {
    if (!first) all.push_back('\n');
    all += line;
    first = false;
  }
  return all;
}

RunResult run_capture(const ProcessOptions& opts, double timeout_s, const std::string& stdin_data) {
  ProcessOptions o = opts;
  // Fed on the process's own thread: a child that answers before it has read everything
  // must not leave this caller blocked on a full pipe.
  if ((o.pipe_stdin || !stdin_data.empty()) && !o.stdin_text) o.stdin_text = stdin_data;
  auto p = Process::spawn(o);
  RunResult r;
  std::atomic<bool> done{false}, timed_out{false};
  std::mutex m;
  std::condition_variable cv;
  std::thread timer;
  if (timeout_s > 0) {
    timer = std::thread([&] {
      std::unique_lock<std::mutex> lk(m);
      if (!cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return done.load(); })) {
        timed_out = true;
        p->kill_group();
      }
    });
  }
  r.out = o.raw_output ? p->read_bytes() : p->read_all();
  r.code = p->wait();
  {
    std::lock_guard<std::mutex> lk(m);
    done = true;
  }
  cv.notify_all();
  if (timer.joinable()) timer.join();
  if (!o.leave_group) p->kill_group();
  r.err = p->stderr_text();
  r.timed_out = timed_out;
  return r;
}

}  // namespace quillory
