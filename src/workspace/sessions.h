#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

// The session library: past CLI sessions of the working folder, newest first.

// Summaries {project, id, mtime, size, preview, model, messages, side} of the transcripts in
// `~/.claude/projects`, newest first, at most `limit`. Left out: files modified before
// `since` or after `until` (both inclusive), with `hide_dismissed` hidden and chat sessions,
// sessions whose cwd is another working folder, the program's own agent and CLAUDE.md
// generation runs, and with `q` sessions whose preview and first 400,000 characters lack it.
json list_sessions(int limit = 200, bool hide_dismissed = false, const std::string& q = "",
                   std::optional<double> since = std::nullopt, std::optional<double> until = std::nullopt);

// The messages {role, text, side, sub} of `~/.claude/projects/<project>/<session id>.jsonl`;
// empty for a missing session or names that are not bare.
json read_session(const std::string& project, const std::string& session_id);

// A new card that continues the session: {ok, card_id, title} or {error}.
json session_continue_card(const std::string& project, const std::string& session_id, const std::string& text,
                           const std::string& model, const std::string& perm, const std::string& effort,
                           const std::string& account);

// The board's session cards: the `kanban` listing without the sessions a card holds (as its
// session or the one it resumes). The server decides, so a session that a starting card has just
// opened never shows as a session card while the page's card list is a poll behind.
json board_session_cards(std::optional<double> since = std::nullopt, std::optional<double> until = std::nullopt,
                         const std::string& q = "");

// Session ids the streaming chat started (`chat_sessions.json` in the data folder, plus the
// ids of this run whose write failed).
std::set<std::string> chat_session_ids();
// Adds a chat session id: the file is rewritten whole (sorted, compact) under one lock held
// across the change and the write. Empty or known ids change nothing; a failed write is ignored.
void _mark_chat_session(const std::string& sid);

// Hides sessions from the session list (`hidden_sessions` in the settings, kept sorted).
// Empty ids and ids already hidden are skipped; answers how many were newly hidden.
// The transcripts themselves stay on disk.
int _hide_sessions(const std::vector<std::string>& ids);
// One session; true when it was newly hidden.
bool hide_session(const std::string& sid);

// The ids the session list currently shows for the working folder (its default listing:
// hidden and chat sessions left out, at most the 200 most recent).
std::vector<std::string> visible_sessions_for_workdir();

}  // namespace quillory
