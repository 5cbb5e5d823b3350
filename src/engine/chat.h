#pragma once
#include <functional>
#include <string>
#include <vector>

namespace quillory {

// One message of the page's chat: one CLI run whose stream-json output is relayed line by line.
struct ChatRequest {
  std::string prompt;      // the user's message, trimmed, not empty
  std::string model;       // model family; empty or unknown: the default model
  std::string session_id;  // the session to continue; empty starts a new one
  std::string perm;        // "edits", "std", "full"; anything else: the global mode
  bool custom = false;     // custom-feature mode
  std::string effort;      // outside the allowed list: the default effort
  std::string account;     // empty: the active account
};

// Where the relay writes. `write` is false once the page has gone away; `gone` says so
// without writing. `wait_seconds` is the longest wait for output between two looks at `gone`.
struct ChatOut {
  std::function<bool(const std::string& text)> write;
  std::function<bool()> gone;
  double wait_seconds = 15;
};

// The prompt text and the command line of a chat message.
std::string chat_prompt(const ChatRequest& req);
std::vector<std::string> chat_command(const ChatRequest& req, const std::string& prompt);

// `_stream_chat`: runs the message and relays its output; CHAT_ACTIVE is set while it runs and
// the live entry "chat" is cleared at the end, however it ends.
void _stream_chat(const ChatRequest& req, ChatOut& out);

// At exit: ends the process group of every chat run still relaying.
void kill_chat_procs();

}  // namespace quillory
