// A CLI's standard output as the runner reads it: split into lines as Process::read_line does
// (in arbitrary chunks, the last line possibly unterminated), each line read as a stream-json
// event, then the run's outcome classified from what the stream left.
#include <set>

#include "engine/claude_cli.h"
#include "engine/live.h"
#include "engine/runner.h"
#include "fuzz_env.h"
#include "util/process.h"
#include "util/strings.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three bytes of run facts (exit code, time-out and compaction, read size), then the output.
  if (size < 3) return 0;
  int exit_code = static_cast<int>(data[0] % 12) - 9;  // -9 … 2; byte 9 is a clean exit
  bool timed_out = data[1] & 1;
  bool compaction = data[1] & 2;
  size_t chunk = 1 + data[2] % 64;
  std::string out = fuzz::bytes(data + 3, size - 3);

  std::string buf, line, session, tool_text;
  ResultEvent last;
  size_t fed = 0, lines = 0, whole = 0;
  auto take = [&](bool eof) {
    while (take_line(buf, eof, line)) {
      ++lines;
      whole += line.size();
      if (line.find('\n') != std::string::npos) fuzz::violation("a line holds a line break", line);
      auto ev = parse_stream_line(line);
      if (!ev) continue;
      if (!ev->is_object()) fuzz::violation("event is not an object", line);
      if (session.empty()) session = json_str(*ev, "session_id");
      std::string type = json_str(*ev, "type");
      if (type == "assistant") {
        AssistantBlocks blocks = read_assistant_blocks(*ev);
        for (auto& t : blocks.texts) tool_text += t;
        for (auto& tu : blocks.tools) tool_text += _tool_target(tu.name, tu.input);
      } else if (type == "user") {
        for (auto& t : read_user_texts(*ev)) tool_text += t;
      } else if (type == "result") {
        last = read_result_event(*ev);
        session = last.session_id;
      }
    }
  };
  while (fed < out.size()) {
    size_t n = std::min(chunk, out.size() - fed);
    buf.append(out, fed, n);
    fed += n;
    take(false);
  }
  take(true);
  if (!buf.empty()) fuzz::violation("output left unread", buf);
  // Every byte but the line breaks reaches some line.
  size_t breaks = 0;
  for (char c : out) breaks += c == '\n';
  if (whole > out.size() - breaks) fuzz::violation("lines longer than the output");

  const std::string& reply = last.reply;
  bool result_error = last.is_error;
  RunFacts f;
  f.timed_out = timed_out;
  f.timeout_s = 1800;
  f.exit_code = exit_code;
  f.result_error = result_error;
  f.reply = reply;
  f.stderr_text = tool_text;
  f.compaction = compaction;
  f.prev_question = session;
  bool punt_asked = false;
  Outcome o = classify_run(f, [&] {
    punt_asked = true;
    return false;
  });
  static const std::set<std::string> STATUSES = {"done", "review", "error"};
  if (!STATUSES.count(o.status)) fuzz::violation("unknown status " + o.status);
  bool clean = !timed_out && exit_code == 0 && !result_error && !trim(reply).empty() && !compaction;
  if (clean && o.status == "error") fuzz::violation("clean reply ended as an error", reply);
  if (o.status == "done" && (!clean || contains(reply, ASK_MARKER))) fuzz::violation("done without a clean reply", reply);
  if (o.status == "review" && trim(o.question).empty()) fuzz::violation("review without a question", reply);
  if (punt_asked && o.status != "done") fuzz::violation("punt asked but not taken");
  if (o.status == "error" && o.result.empty()) fuzz::violation("error without a text");
  // What is stored must be writable as JSON.
  (void)dump_json(json{{"result", o.result}, {"question", o.question}, {"session", session}, {"cost", last.cost}});
  return 0;
}
