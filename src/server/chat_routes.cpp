#include "server/chat_routes.h"

#include <algorithm>

#include "engine/chat.h"
#include "server/stream.h"
#include "util/strings.h"

namespace quillory {

void route_chat(Ctx& ctx) {
  const json& b = ctx.body;
  ChatRequest req;
  req.prompt = trim(json_str(b, "prompt"));
  if (req.prompt.empty()) return ctx.send_error(400, "prompt required");
  req.model = json_str(b, "model");
  req.session_id = json_str(b, "session_id");
  req.perm = json_str(b, "perm");
  auto c = b.find("custom");
  req.custom = c != b.end() && json_truthy(*c);
  req.effort = json_str(b, "effort");
  req.account = trim(json_str(b, "account"));
  start_stream(
      ctx,
      [req](StreamSink& sink) {
        // The relay looks at the connection every second, so a page that left (seen by the
        // connection at its next write) ends the run soon after, not a whole wait later.
        ChatOut out{[&sink](const std::string& text) { return sink.write_text(text); },
                    [&sink] { return sink.client_gone(); }, std::min(1.0, stream_heartbeat_interval())};
        _stream_chat(req, out);
      },
      "no-cache");
}

}  // namespace quillory
