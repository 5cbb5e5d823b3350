#pragma once
#include <functional>
#include <string>

#include "util/json.h"

namespace quillory {

// Recurring cards. A schedule first runs in setup mode (its cards make the model ask what is
// open and hand in a self-contained prompt); once ready, each card carries the stored prompt
// and runs with every permission.

// The prefix of setup-mode cards and of ready cards; the schedule's prompt follows directly.
extern const char* const SCHED_SETUP_RULES;
extern const char* const SCHED_READY_NOTE;
// The prefix of the cards a schedule makes, and of its re-setup cards.
extern const char* const SCHED_RUN_PREFIX;
extern const char* const SCHED_RESETUP_PREFIX;

std::string _sched_default_value(const std::string& kind);
// The next due time strictly after `base`, clock times in the machine's local time zone;
// malformed values fall back to the kind's default.
double _calc_next(const std::string& kind, const std::string& value, double base);

std::string _sched_card_prompt(const json& schedule);
std::string _sched_card_perm(const json& schedule);
std::string _sched_card_effort(const json& schedule);

// Schedules of the current working folder, newest first, each with `last_card`.
json list_schedules();
// {"id", "next_run", "ready"} or {"error": "prompt required"}; makes no card.
json add_schedule(const json& p);
// False for an id that is not an integer, an empty prompt or an unknown schedule.
bool schedule_update(const std::string& sid, const json& payload);
// "toggle", "delete", "run" or "resetup".
bool schedule_action(const std::string& sid, const std::string& action);

// One pass of the loop at the scheduler's clock: a run card for every due enabled schedule
// of any working folder, and its next time. Returns the number of cards made.
int scheduler_pass();
// Forever (until stop_scheduler): a pass, then 20 seconds of sleep; a failed pass prints
// "scheduler error: ..." and the loop goes on.
void scheduler_loop();
void start_scheduler();
void stop_scheduler();

// The clock of the schedules (adding, actions, passes); tests set their own, nullptr
// restores the real one.
double sched_now();
void set_sched_clock(std::function<double()> clock);

// The "YYYY-MM-DD" day of `t` in the fixed zone UTC+9 without daylight saving; "" when `t`
// is not a time.
std::string _epoch_kst_day(double t);
// Past scheduled runs of the current working folder by day, the days in the order of their
// first card (hence an object that keeps its keys' order); bounds "YYYY-MM-DD" or "".
using ojson = nlohmann::ordered_json;
ojson schedule_calendar(const std::string& date_from, const std::string& date_to);

// Where the calendar finds a session's artifacts: the artifact scan, unless a test replaces
// it (nullptr restores it). Either way the memo is emptied.
void set_calendar_artifacts(std::function<json(const std::string& session_id)> scan);

}  // namespace quillory
