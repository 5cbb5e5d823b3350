// A session transcript as the CLI (or anything else) left it, read by every reader of the
// session library: the listing's peek and search, reading a session, the context fill and a
// card's conversation with its avatars.
#include <string>

#include "core/board_db.h"
#include "core/settings.h"
#include "fuzz_env.h"
#include "support/transcripts.h"
#include "util/strings.h"
#include "workspace/conversation.h"
#include "workspace/sessions.h"
#include "workspace/transcripts.h"

using namespace quillory;

namespace {

const char* const SID = "fuzz-session";
long long g_card = 0;
long long g_agent_card = 0;

bool valid_utf8(const std::string& s) { return utf8_sanitize(s) == s; }

void fixture() {
  auto& e = fuzz::env();
  test::put(std::filesystem::path(WORKDIR()) / ".claude" / "agents" / "researcher.md",
            "---\nname: researcher\nlabel: 리서처\ndeskcolor: \"#3ecf8e\"\nshape: cat\n---\n조사\n");
  g_card = e.add_card({{"session_id", SID}});
  g_agent_card = e.add_card({{"session_id", "none-yet"}, {"resume_sid", SID}, {"agent", "researcher"}});
}

void check_conversation(long long card, const std::string& input) {
  json conv = card_conversation(card);
  if (!conv["ctx"].is_number_integer() || conv["ctx"].get<long long>() < 0) fuzz::violation("bad context fill", input);
  long last = -1;
  for (size_t i = 0; i < conv["msgs"].size(); ++i) {
    const json& m = conv["msgs"][i];
    std::string role = m.value("role", "");
    std::string text = m.value("text", "");
    if (trim(text).empty() || !valid_utf8(text)) fuzz::violation("blank or broken conversation text", input);
    if (role == "user") {
      if (m.contains("process") || m.value("color", "x") != "" || m.value("agent", true)) fuzz::violation("user entry", input);
    } else if (role == "assistant") {
      if (!m.contains("process")) fuzz::violation("assistant entry without process", input);
      last = static_cast<long>(i);
    } else {
      fuzz::violation("unknown role " + role, input);
    }
  }
  if (last >= 0 && conv["msgs"][last]["process"] != false) fuzz::violation("the last reply is folded", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = fuzz::bytes(data, size);
  std::string path = test::write_transcript("-fuzz", SID, input).string();

  SessionPeek pk = _peek_session(path);
  if (pk.lines < 0 || pk.lines > 601) fuzz::violation("peek read too many lines", input);
  if (utf8_length(pk.preview) > 120 || pk.preview.find('\n') != std::string::npos || !valid_utf8(pk.preview))
    fuzz::violation("bad preview", input);
  if (!valid_utf8(pk.model) || !valid_utf8(pk.cwd)) fuzz::violation("broken peek text", input);
  if (!_file_contains(path, "")) fuzz::violation("a readable file does not contain the empty text", input);

  for (const auto& m : _read_session_file(path)) {
    if (m.role != "user" && m.role != "assistant") fuzz::violation("unknown role " + m.role, input);
    if (trim(m.text).empty() || !valid_utf8(m.text)) fuzz::violation("blank or broken message", input);
    if (!m.sub.empty() && !m.side && !contains(m.text, TASK_NOTIFICATION_TAG))
      fuzz::violation("a main-line message with a delegated speaker", input);
  }
  if (_session_ctx_pct(path) < 0) fuzz::violation("negative context fill", input);

  json list = list_sessions(200, false, "a");
  for (const auto& s : list)
    if (s["messages"].get<int>() > 601) fuzz::violation("listing counts too many lines", input);
  check_conversation(g_card, input);
  check_conversation(g_agent_card, input);

  auto [name, readable] = _detag_task_notification(input);
  (void)name;
  (void)readable;
  (void)_clean_convo_user(utf8_sanitize(input));
  return 0;
}
