#pragma once
#include <string>
#include <vector>

namespace quillory {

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
