#pragma once

namespace quillory {

// Seconds since the epoch, fractional: the time format of the database and caches.
double now_seconds();
// Monotonic seconds, for measuring intervals.
double mono_seconds();

}  // namespace quillory
