#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace quillory {

// The projects folders to search for transcripts: `~/.claude/projects` first, then (only with
// several accounts switched on) the main account's own folder and each account's `projects`.
std::vector<std::string> _ma_projects_dirs();

// Every transcript path named `<session id>.jsonl`: first `<folder>/<project>/<id>.jsonl` in
// folder order, and only when none is found a recursive search. Empty for an id that is not a
// bare name.
std::vector<std::string> _find_session_jsonl(const std::string& session_id);

// Of a session's copies (accounts, moved projects) the most recently written; "" when none.
std::string _newest_session_jsonl(const std::string& session_id);

// Calls `fn` for each line of a transcript as it is now: bytes that are not valid UTF-8
// dropped, lines blank after trimming skipped. `fn` answers false to stop. False when the
// file cannot be opened.
bool for_each_transcript_line(const std::string& path,
                              const std::function<bool(std::string_view line)>& fn);
// The same with blank lines passed on too, for readers that count lines.
bool for_each_line(const std::string& path, const std::function<bool(std::string_view line)>& fn);

// The line between the program's rule preamble and the user's task, the start of an attached
// file's dump (both written by the prompt assembly) and the mark of a background agent's report.
inline constexpr std::string_view TASK_SEPARATOR = "── 일감 ──";
inline constexpr std::string_view ATTACH_START = "===== 첨부 ";
inline constexpr std::string_view TASK_NOTIFICATION_TAG = "<task-notification>";


// The text of a message's content: a string as it is; of an array its "text" blocks (a block
// without text gives an empty piece) and plain strings, joined by single spaces; else "".
std::string _extract_text(const json& content);
// One-line title: the part after the rule preamble's separator, before attached-file dumps,
// white space collapsed.
std::string _clean_title_text(std::string_view text);
// Whether `lowered_query` occurs in the lower-cased first `cap` characters of the file
// (bad UTF-8 skipped); false when the file cannot be opened.
bool _file_contains(const std::string& path, const std::string& lowered_query, size_t cap = 400000);

// What a listing needs of a transcript, from its first `max_scan` lines.
struct SessionPeek {
  std::string preview;  // cleaned text of the first user record, at most 120 characters
  std::string model;    // the first non-empty message.model
  int lines = 0;        // lines read: all of a short file, max_scan + 1 for a longer one
  std::string cwd;      // the first non-empty cwd
  bool side = false;    // some record is a side-chain record
};
SessionPeek _peek_session(const std::string& path, int max_scan = 600);
// The same through the peek cache (by path and modification time, never evicted); an empty
// peek when the modification time cannot be read.
SessionPeek _peek_cached(const std::string& path);
// The cache entry for a modification time the caller has just read, shared rather than copied.
std::shared_ptr<const SessionPeek> peek_entry(const std::string& path, double mtime);

// One conversation message of a transcript.
struct SessionMessage {
  std::string role;  // "user" or "assistant"
  std::string text;  // never blank
  bool side = false; // the record's isSidechain
  std::string sub;   // the delegated agent speaking, else ""
};
// The main line and side chains in file order, with the delegated agent of each side-chain
// message and of each task notification; empty when the file does not exist.
std::vector<SessionMessage> _read_session_file(const std::string& path);
// Whole percent of a 200,000-token context in use at the last assistant record with usage
// (halves to even); 0 when there is none or the file cannot be read.
int _session_ctx_pct(const std::string& path);

// With several accounts on: the account whose projects folder holds the session ("main" when
// none does); "" when the feature is off or the id is empty.
std::string _ma_account_of_session(const std::string& session_id);
// Copies a session's transcript into an account's projects folder under the same project
// name; the destination, or "" when it could not (or the feature is off).
std::string _ma_migrate_session(const std::string& session_id, const std::string& account_id);

}  // namespace quillory
