#pragma once
#include <functional>

#include "util/json.h"
#include "util/process.h"

namespace quillory {

// Seconds without output after which an installer's progress stream sends a "tick" (8; tests
// shorten it).
double progress_tick_interval();
void set_progress_tick_interval(double seconds);

// Relays a child's output as progress lines until its output ends: each line that is not
// empty once trailing white space is removed as {"type":"log","line":<its first 200
// characters>}, and {"type":"tick"} after progress_tick_interval() seconds of silence.
// `emit` answers false once the reader has gone away; the relay then stops at once and
// answers false (the child is left to finish).
bool relay_progress(Process& p, const std::function<bool(const json&)>& emit);

// One line of a child's output as a progress line shows it: made valid UTF-8, trailing white
// space removed, its first 200 characters; "" for a line that is left out.
std::string progress_text(const std::string& line);

// {"type":"log","line":…} for a line of the caller's own.
json progress_log(const std::string& line);

}  // namespace quillory
