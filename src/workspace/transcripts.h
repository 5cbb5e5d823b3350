#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// A project folder name or session id taken from a request: no slash, no backslash, no "..",
// not empty. Anything else reads as a missing session.
bool bare_name(std::string_view name);

// The projects folders to search for transcripts: `~/.claude/projects` first, then (only with
// several accounts switched on) the main account's own folder and each account's `projects`.
std::vector<std::string> _ma_projects_dirs();

// Every transcript path named `<session id>.jsonl`: first `<folder>/<project>/<id>.jsonl` in
// folder order, and only when none is found a recursive search. Empty for an id that is not a
// bare name.
std::vector<std::string> _find_session_jsonl(const std::string& session_id);

// Calls `fn` for each line of a transcript as it is now: bytes that are not valid UTF-8
// dropped, lines blank after trimming skipped. `fn` answers false to stop. False when the
// file cannot be opened.
bool for_each_transcript_line(const std::string& path,
                              const std::function<bool(std::string_view line)>& fn);

}  // namespace quillory
