/*
 * Reads the wall and steady clocks as fractional seconds, and moves a time to a given minute of
 * its local day through its calendar fields.
 */
#include "util/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace quillory {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double local_clock_at(double t, int hour, int minute, int* weekday) {
  time_t secs = static_cast<time_t>(std::floor(t));  // the floor, for times before 1970 too
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_wday counts from Sunday = 0: Sunday gives (0 + 6) % 7 = 6, Monday 7 % 7 = 0.
  if (weekday) *weekday = (tm.tm_wday + 6) % 7;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

}  // namespace quillory
