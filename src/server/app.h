#pragma once

namespace quillory {

// Start-up, database, background loops, the HTTP server; returns when interrupted.
int main_entry();

}  // namespace quillory
