#include "server/stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quillory {
namespace {

std::atomic<double> g_interval{15.0};
std::atomic<int> g_writers{0};

// Shared by the producer's thread and the connection's thread; whichever ends last frees it.
struct StreamState : StreamSink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;
  std::atomic<bool> gone{false};

  bool write(const json& line) override { return write_text(dump_json(line) + "\n"); }
  bool write_text(const std::string& text) override {
    if (gone) return false;
    {
      std::lock_guard lk(mu);
      lines.push_back(text);
    }
    cv.notify_all();
    return !gone;
  }
  bool client_gone() const override { return gone; }
  void finish() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

bool empty_result(const json& v) {
  return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

double stream_heartbeat_interval() { return g_interval; }
void set_stream_heartbeat_interval(double seconds) { g_interval = seconds > 0 ? seconds : 15.0; }
int active_stream_writers() { return g_writers; }

json streamed_result(const std::function<json()>& work) {
  try {
    json r = work();
    if (empty_result(r)) return {{"error", "no result"}};
    return r;
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  } catch (...) {
    return {{"error", "unknown error"}};
  }
}

void start_stream(Ctx& ctx, std::function<void(StreamSink&)> producer, const char* cache_control) {
  auto st = std::make_shared<StreamState>();
  std::thread([st, producer = std::move(producer)] {
    try {
      producer(*st);
    } catch (const std::exception& e) {
      st->write({{"error", e.what()}});
    } catch (...) {
      st->write({{"error", "unknown error"}});
    }
    st->finish();
  }).detach();

  ctx.res.status = 200;
  ctx.res.set_header("Cache-Control", cache_control);
  ctx.res.set_header("Connection", "close");
  // Without a length the answer ends when the connection closes: the provider returns false
  // after the last line, which makes the HTTP layer close the socket instead of waiting for
  // another request on it.
  ctx.res.set_content_provider(
      "application/x-ndjson; charset=utf-8",
      [st](size_t, httplib::DataSink& sink) {
        std::deque<std::string> out;
        bool done = false;
        {
          std::unique_lock lk(st->mu);
          auto interval = std::chrono::duration<double>(stream_heartbeat_interval());
          st->cv.wait_for(lk, interval, [&] { return !st->lines.empty() || st->finished; });
          out.swap(st->lines);
          done = st->finished && out.empty();
        }
        if (out.empty() && !done) out.push_back("\n");  // heartbeat
        for (auto& line : out) {
          if (!sink.write(line.data(), line.size())) {
            st->gone = true;
            return false;
          }
        }
        if (done) {
          sink.done();
          return false;
        }
        return true;
      },
      // Runs when the connection is done with this answer, written or not.
      [st](bool) {
        st->gone = true;
        --g_writers;
      });
  ++g_writers;
}

void Ctx::send_stream(std::function<void(StreamSink&)> producer) { start_stream(*this, std::move(producer)); }

void Ctx::send_streamed_json(std::function<json()> work) {
  start_stream(*this, [work = std::move(work)](StreamSink& sink) { sink.write(streamed_result(work)); });
}

}  // namespace quillory
