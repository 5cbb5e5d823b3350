#pragma once

namespace quillory {

// Seconds since the epoch, fractional: the time format of the database and caches.
double now_seconds();
// Monotonic seconds, for measuring intervals.
double mono_seconds();

// `t`'s local calendar date (the machine's time zone) at hour:minute:00, the time library
// deciding whether daylight saving applies; `weekday` gets that date's weekday, 0 = Monday.
double local_clock_at(double t, int hour, int minute, int* weekday = nullptr);
// The local midnight that begins the day of `t`.
inline double local_midnight(double t) { return local_clock_at(t, 0, 0); }

}  // namespace quillory
