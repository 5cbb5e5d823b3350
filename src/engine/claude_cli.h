#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

inline constexpr const char* PERM_ALLOWED_STD =
    "WebSearch,WebFetch,Read,Grep,Glob,Write,Edit,MultiEdit,NotebookEdit,Task,Agent,TodoWrite";
inline constexpr const char* ASK_MARKER = "@@ASK@@";

// Longest prompt passed as an argument. Linux caps one argument at 128 KiB, so longer
// prompts go to the CLI on standard input (`-p` with no prompt argument).
inline constexpr size_t PROMPT_ARG_MAX = 100000;
bool prompt_via_stdin(const std::string& prompt);
// The command line of every `-p` run (cards, continuations, chat, one-shot runs): `bin`, `-p`,
// the prompt right after it (so no variadic option takes it), then `options`. A prompt that
// begins with "-" goes last after "--"; one longer than PROMPT_ARG_MAX is left out and must
// be written to standard input (prompt_via_stdin).
std::vector<std::string> print_argv(const std::string& bin, const std::string& prompt,
                                    const std::vector<std::string>& options);

// Permission arguments for "edits", "std" or "full"; any other value uses the global mode.
std::vector<std::string> _perm_args(const std::string& mode);
// `--effort` with the value when it is a known effort, else the default effort.
std::vector<std::string> _effort_args(const std::string& effort);
// The CLI's `--model` value for a model family (unknown families run with the default).
std::string _model_arg(const std::string& model);

// One line of stream-json output: the event object, or nullopt for blank or non-JSON lines.
std::optional<json> parse_stream_line(const std::string& line);

// What a card run reads from the final `result` event.
struct ResultEvent {
  std::string reply;
  double cost = 0;
  std::string session_id;
  bool is_error = false;
};
ResultEvent read_result_event(const json& ev);

// Text blocks and tool calls of an `assistant` event's message.
struct AssistantBlocks {
  std::vector<std::string> texts;
  struct ToolUse {
    std::string name;
    json input;
  };
  std::vector<ToolUse> tools;
};
AssistantBlocks read_assistant_blocks(const json& ev);
// Text blocks of a `user` event (a plain string content counts as one block).
std::vector<std::string> read_user_texts(const json& ev);

}  // namespace quillory
