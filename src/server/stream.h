#pragma once
#include <functional>
#include <string>

#include "server/http.h"
#include "util/json.h"

namespace quillory {

// Where a streaming producer writes its lines. Writing never blocks on the client: lines are
// queued for the connection's thread. write() is false once the client has gone away, so a
// producer may stop early; it may also run on to its end, which the answer then drops.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(const json& line) = 0;
  // Text as it is, line end included (a relayed line of another program's JSON).
  virtual bool write_text(const std::string& text) = 0;
  virtual bool client_gone() const = 0;
};

// Seconds between heartbeats of streamed answers: 15, so a webview's 60-second idle cut-off
// never closes a request while the CLI works. Tests shorten it.
double stream_heartbeat_interval();
void set_stream_heartbeat_interval(double seconds);
// Streamed answers whose connection is still being written (for tests).
int active_stream_writers();

// The answer of a stream: status 200, application/x-ndjson, Connection: close, and
// `cache_control` (no-store unless the route says otherwise).
void start_stream(Ctx& ctx, std::function<void(StreamSink&)> producer, const char* cache_control = "no-store");
// The last line of a streamed JSON answer for `work`'s result or failure.
json streamed_result(const std::function<json()>& work);

}  // namespace quillory
