#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quillory {

// Files that runs wrote or named, found from a session's transcript, with their preview
// kinds; their text and spreadsheet cells for the page's viewer; and region edits of
// Markdown, text and HTML files carried out by the CLI, with a one-step undo.

// The display kind of a file by its lower-cased extension ("html", "image", "pdf", "csv",
// "xlsx", "text"); empty when the file is never an artifact.
std::string artifact_kind(std::string_view path);

// File names mentioned in text, in order, each as long as the name pattern allows.
std::vector<std::string> mentioned_paths(std::string_view text);

// The real path of `path` when it is an existing regular file strictly inside the real
// working folder or uploads folder (the only files the page may read, show, copy or open).
std::optional<std::string> _safe_artifact(const std::string& path);
// The file a mention refers to, strictly inside `base` (the working folder's real path).
std::optional<std::string> _resolve_artifact(const std::string& mentioned, const std::string& base);

// The artifacts of one session, in the order they were first written or named. Entries:
// {path, rel, name, type, ext, size}.
json _artifacts(const std::string& session_id);
// The same scan over a transcript file (tests and fuzzing run it on files of their own).
json artifacts_of_transcript(const std::string& transcript_path);

json read_textfile(const std::string& path, size_t limit = 400000);

// (real path, "") when the file may be changed by region edits, else (nullopt, the reason).
std::pair<std::optional<std::string>, std::string> _editable_artifact(const std::string& path);
json edit_artifact_region(const std::string& path, const std::string& selected, const std::string& context,
                          const std::string& instruction, const std::string& model = "sonnet");
json backup_artifact(const std::string& path);
json undo_artifact_edit(const std::string& path);

// Column of a cell reference: A1 → 0, Z9 → 25, AA10 → 26.
int col_idx(std::string_view ref);
json read_xlsx(const std::string& path, size_t max_rows = 500, size_t max_cols = 60);
// The same over a workbook in memory, without the path check (fuzzing).
json read_xlsx_bytes(std::string_view data, size_t max_rows = 500, size_t max_cols = 60);

}  // namespace quillory
