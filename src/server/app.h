#pragma once

namespace quillory {

struct EntryOptions {
  // A copy whose port is taken opens the page in the browser; the desktop shell shows what
  // answers there in its own window instead.
  bool open_page_when_taken = true;
};

// Start-up, database, background loops, the HTTP server; returns when interrupted.
int main_entry(const EntryOptions& options = {});

}  // namespace quillory
