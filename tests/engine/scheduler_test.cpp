// Schedules: next times in real time zones, the loop and the actions at a clock of the test's
// own on a real board database, the hand-over of a ready prompt from real runs of the
// stand-in CLI, and the calendar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "core/board_db.h"
#include "core/settings.h"
#include "engine/runner.h"
#include "engine/schedule_arm.h"
#include "engine/scheduler.h"
#include "engine/worker.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/clock.h"

namespace quillory {
namespace sched_t {

namespace fs = std::filesystem;
using test::wait_until;

// TZ for the life of the object; the zone files must be there (tzdata).
class Zone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returned
  // may no longer be valid once the variable changes. The tzset call makes the C library take up
  // the new zone for the mktime and localtime_r calls that follow.
  explicit Zone(const std::string& name) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
  }
  ~Zone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Keeps a TZ that was not set apart from one set to an empty text. The two mean different zones
  // to the C library, so the destructor must unset the variable in the first case and not write
  // back an empty value.
  bool had_ = false;
  std::string old_;
};

// A wall clock reading without a zone, with the month counted from 1. It becomes a moment only
// through local(), in the zone that TZ names at that time.
struct Clock {
  int y, mo, d, h, mi;
};

// Reads the wall clock in the current TZ, so a Zone object has to be alive when the result should
// belong to a certain zone. The same Clock gives different seconds in New York and in Seoul.
double local(const Clock& c) {
  std::tm tm{};
  tm.tm_year = c.y - 1900;
  tm.tm_mon = c.mo - 1;
  tm.tm_mday = c.d;
  tm.tm_hour = c.h;
  tm.tm_min = c.mi;
  // With -1 mktime works out from the date whether daylight saving holds. A fixed 0 would make
  // summer dates such as 2027-03-14 09:00 in New York come out one hour late.
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

// The other direction of local(), again in the zone of TZ. The cast drops any fraction of a
// second, which does not matter for the hour read from it.
std::tm local_tm(double t) {
  time_t s = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// One row of the table: the schedule's kind and value, the moment the search starts from, and the
// expected result built from three parts. For "interval 30" that is 10:00 plus 0 days plus 30
// minutes, so 10:30. For "weekly at the time exactly" it is Wednesday 18:30 plus 7 days.
struct NextCase {
  const char* name;
  const char* kind;
  const char* value;
  Clock base;
  // Expected: `anchor` (local) plus `plus_days` whole days of 86,400 s, plus `plus_min` minutes.
  Clock anchor;
  // Days are counted as 86,400 seconds and not as calendar days, so the local hour may move across
  // a change of clock. New York 13 March 2027 09:00 plus one such day is 14 March 10:00, which is
  // why that row gives 10 for ny_hour.
  int plus_days;
  int plus_min = 0;
  // In America/New_York the local clock of the result, when the row checks it (-1 not).
  int ny_hour = -1;
};

// 2026-12-23 is a Wednesday; 2027-03-14 and 2027-11-07 are the New York changes of clock.
const std::vector<NextCase> NEXT_CASES = {
    {"interval 30", "interval", "30", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 30},
    {"interval 0 fires every minute", "interval", "0", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 1},
    {"interval -5 fires every minute", "interval", "-5", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 1},
    {"interval abc is hourly", "interval", "abc", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 60},
    {"interval empty is hourly", "interval", "", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 60},
    {"an unknown kind counts as interval", "monthly", "5", {2026, 12, 23, 10, 0}, {2026, 12, 23, 10, 0}, 0, 5},
    {"daily 08:59 is due the same day", "daily", "09:00", {2026, 12, 23, 8, 59}, {2026, 12, 23, 9, 0}, 0},
    {"daily at 09:00 exactly is due the next day", "daily", "09:00", {2026, 12, 23, 9, 0}, {2026, 12, 23, 9, 0}, 1},
    {"daily 9 means 09:00", "daily", "9", {2026, 12, 23, 10, 0}, {2026, 12, 23, 9, 0}, 1},
    {"daily 9:00:00 means 09:00", "daily", "9:00:00", {2026, 12, 23, 8, 0}, {2026, 12, 23, 9, 0}, 0},
    {"daily 18:30 after it passed", "daily", "18:30", {2026, 12, 23, 19, 0}, {2026, 12, 23, 18, 30}, 1},
    {"daily hour out of range means 09:00", "daily", "25:00", {2026, 12, 23, 8, 0}, {2026, 12, 23, 9, 0}, 0},
    {"daily words mean 09:00", "daily", "a:b", {2026, 12, 23, 8, 0}, {2026, 12, 23, 9, 0}, 0},
    {"weekly 0,2,4 on Wednesday 19:00 is Friday", "weekly", "0,2,4:18:30", {2026, 12, 23, 19, 0},
     {2026, 12, 25, 18, 30}, 0},
    {"weekly 2 on Wednesday 18:00 is the same day", "weekly", "2:18:30", {2026, 12, 23, 18, 0},
     {2026, 12, 23, 18, 30}, 0},
    {"weekly at the time exactly is a week later", "weekly", "2:18:30", {2026, 12, 23, 18, 30},
     {2026, 12, 23, 18, 30}, 7},
    {"weekly without days runs on Mondays", "weekly", ":10:00", {2026, 12, 23, 19, 0}, {2026, 12, 28, 10, 0}, 0},
    {"weekly x runs on Mondays at 09:00", "weekly", "x:10:00", {2026, 12, 23, 19, 0}, {2026, 12, 28, 9, 0}, 0},
    {"weekly 7 is Monday", "weekly", "7:10:00", {2026, 12, 23, 19, 0}, {2026, 12, 28, 10, 0}, 0},
    {"weekly -1 is Sunday", "weekly", "-1:10:00", {2026, 12, 23, 19, 0}, {2026, 12, 27, 10, 0}, 0},
    {"weekly duplicates and blanks", "weekly", " 3, ,3,10:07:05", {2026, 12, 23, 19, 0}, {2026, 12, 24, 7, 5}, 0},
    {"weekly extra pieces are ignored", "weekly", "4:18:30:99", {2026, 12, 23, 19, 0}, {2026, 12, 25, 18, 30}, 0},
    {"weekly two pieces mean Monday 09:00", "weekly", "2:18", {2026, 12, 23, 19, 0}, {2026, 12, 28, 9, 0}, 0},
    {"daily across spring forward moves an hour", "daily", "09:00", {2027, 3, 13, 10, 0}, {2027, 3, 13, 9, 0}, 1,
     0, 10},
    {"daily across fall back moves an hour", "daily", "09:00", {2027, 11, 6, 10, 0}, {2027, 11, 6, 9, 0}, 1, 0, 8},
    {"weekly across spring forward", "weekly", "2:18:30", {2027, 3, 10, 19, 0}, {2027, 3, 10, 18, 30}, 7, 0, 19},
    {"daily after spring forward keeps its clock", "daily", "09:00", {2027, 3, 14, 8, 0}, {2027, 3, 14, 9, 0}, 0, 0,
     9},
};

// Runs each row in all three zones, turning base and expected time into seconds in the same zone.
// Weekdays in the values count from 0 for Monday, so 2 is Wednesday, and numbers outside 0 to 6
// wrap round: 7 is Monday again and -1 is Sunday.
TEST(CalcNext, TableInZonesWithAndWithoutDaylightSaving) {
  for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Seoul"}) {
    // The C library takes a zone name it cannot find as UTC without any error, so a missing zone
    // file would otherwise show up only as puzzling failures in single rows.
    ASSERT_TRUE(fs::exists(fs::path("/usr/share/zoneinfo") / zone)) << zone << " needs the tzdata package";
    // Lives for one turn of the loop, so the former TZ is back before the next zone is set.
    Zone z(zone);
    for (auto& c : NEXT_CASES) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      double base = local(c.base);
      double want = local(c.anchor) + c.plus_days * 86400.0 + c.plus_min * 60.0;
      double got = _calc_next(c.kind, c.value, base);
      // An exact comparison of doubles holds here because both sides are whole seconds, far below
      // the size at which a double loses integers.
      EXPECT_EQ(got, want);
      // Holds the table to the rule as well: a row whose expected time is not later than its base
      // fails here even when _calc_next agrees with it.
      EXPECT_GT(got, base);
      // The hour is compared in New York alone, since the rows around a change of clock use its
      // dates. Berlin changes on other days and Seoul not at all.
      if (c.ny_hour >= 0 && std::string(zone) == "America/New_York") {
        EXPECT_EQ(local_tm(got).tm_hour, c.ny_hour);
      }
    }
  }
}

// Half a second before nine still gets nine o'clock of the same day, while half a second after
// gets the next day, so the base must not be rounded before the comparison. A daily result is a
// whole second, but an interval carries the fraction of its base along: 0.25 plus 2 minutes gives
// 120.25.
TEST(CalcNext, FractionalBaseIsStillBefore) {
  Zone z("Asia/Seoul");
  double nine = local({2026, 12, 23, 9, 0});
  EXPECT_EQ(_calc_next("daily", "09:00", nine - 0.5), nine);
  EXPECT_EQ(_calc_next("daily", "09:00", nine + 0.5), nine + 86400);
  EXPECT_EQ(_calc_next("interval", "2", nine + 0.25), nine + 120.25);
}

// The interval default is in minutes and the weekly one reads as Monday at 09:00. A kind that is
// not known gets the interval's default, in line with _calc_next, which also treats it as an
// interval.
TEST(SchedDefaults, ValuesOfEachKind) {
  EXPECT_EQ(_sched_default_value("daily"), "09:00");
  EXPECT_EQ(_sched_default_value("weekly"), "0:09:00");
  EXPECT_EQ(_sched_default_value("interval"), "60");
  EXPECT_EQ(_sched_default_value("other"), "60");
}

TEST(KstDay, FixedZone) {
  Zone z("America/New_York");  // the machine's zone plays no part
  EXPECT_EQ(_epoch_kst_day(0), "1970-01-01");
  // Midnight at UTC+9 falls at 15:00 UTC, so the day changes at 15 * 3600 = 54,000 seconds: one
  // second earlier still belongs to 1 January.
  EXPECT_EQ(_epoch_kst_day(15 * 3600 - 1), "1970-01-01");
  EXPECT_EQ(_epoch_kst_day(15 * 3600), "1970-01-02");
  // A time that is no finite number has no day, and the answer is an empty text.
  EXPECT_EQ(_epoch_kst_day(std::nan("")), "");
  EXPECT_EQ(_epoch_kst_day(INFINITY), "");
}

// The two functions treat text differently on purpose of the hand-over: one takes the first
// complete block and trims its ends while keeping the line break inside, the other removes every
// complete block and leaves the blanks around it, hence the double spaces in "a  b  c". A block
// that is never closed counts as plain text for both.
TEST(ReadyBlock, FirstBlockAndStripping) {
  EXPECT_EQ(first_ready_prompt("a @@READY_PROMPT@@\n  하나\n둘 \n@@END_READY@@ b @@READY_PROMPT@@셋@@END_READY@@"),
            "하나\n둘");
  EXPECT_FALSE(first_ready_prompt("@@READY_PROMPT@@ 끝 없음"));
  EXPECT_FALSE(first_ready_prompt("@@END_READY@@ @@READY_PROMPT@@"));
  // A block holding only blanks is found and gives an empty text, which is not the same as finding
  // no block. A caller that needs a usable prompt has to check for both.
  EXPECT_EQ(first_ready_prompt("@@READY_PROMPT@@ \n @@END_READY@@"), "");
  EXPECT_EQ(strip_ready_blocks("a @@READY_PROMPT@@x@@END_READY@@ b @@READY_PROMPT@@y@@END_READY@@ c"), "a  b  c");
  EXPECT_EQ(strip_ready_blocks("a @@READY_PROMPT@@ 끝 없음"), "a @@READY_PROMPT@@ 끝 없음");
}

// ---------------------------------------------------------------- at a clock of our own

class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // From here the scheduler reads the member now, so a test moves time by assigning to it. The
    // callback refers to this fixture and therefore has to be taken out again in TearDown.
    set_sched_clock([this] { return now.load(); });
    scenarios = env.root() / "scenarios";
    fs::create_directories(scenarios);
    log = (env.root() / "fake.log").string();
    ::setenv("FAKE_CLAUDE_SCENARIOS", scenarios.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log.c_str(), 1);
    ::setenv("IS_SANDBOX", "1", 1);
  }
  // Both callbacks may refer to things that end with the test, the clock to this fixture and the
  // artifact finder to a counter local to its test. Left in place they would be called by the next
  // test on objects that are gone.
  void TearDown() override {
    set_sched_clock(nullptr);
    set_calendar_artifacts(nullptr);
    for (const char* v : {"FAKE_CLAUDE_SCENARIOS", "FAKE_CLAUDE_LOG", "IS_SANDBOX"}) ::unsetenv(v);
  }
  // Takes the body by value so that the default prompt can be filled in without touching the
  // caller's. A prompt the test gives itself, even an unusable one, goes through as it is. When
  // adding fails the test is marked as failed and 0 comes back.
  long long add(json p) {
    if (!p.contains("prompt")) p["prompt"] = "보고서를 정리해";
    json r = add_schedule(p);
    EXPECT_TRUE(r.contains("id")) << r.dump();
    return r.value("id", 0LL);
  }
  // Reads the stored row directly and not through list_schedules, so it also finds schedules of
  // other folders. A deleted schedule gives a null value.
  json sched(long long id) {
    auto c = db();
    auto r = c.query_one("SELECT * FROM schedules WHERE id=?", {id});
    return r ? *r : json();
  }
  // Oldest first, so index 0 is the first card made for the schedule. Cards of each folder, state
  // and kind are included, the ones from a re-setup too.
  std::vector<json> cards_of(long long sid) {
    auto c = db();
    return c.query("SELECT * FROM cards WHERE sched_id=? ORDER BY id", {sid});
  }
  // Runs a card of the schedule through the real runner and the stand-in.
  void run_now(long long card_id) {
    {
      // Does by hand what the worker does when it picks a card, so the run takes place in the
      // test's own thread and is over when run_card returns. The start time is the real one and
      // not the test clock. The inner block lets go of the database before the run begins.
      auto c = db();
      c.run("UPDATE cards SET status='running', started_at=? WHERE id=?", {now_seconds(), card_id});
    }
    run_card(card_id);
  }
  // schedule_action and schedule_update take the id as text.
  std::string sid(long long id) { return std::to_string(id); }

  // Declared first, so it is built before the other members and destroyed after them.
  test::TestEnv env;
  // Atomic because the loop thread reads it through the clock callback while the test may write
  // it.
  std::atomic<double> now{1'800'000'000.0};
  fs::path scenarios;
  std::string log;
};

TEST_F(SchedTest, AddNormalisesTheFields) {
  struct Case {
    const char* name;
    json body;
    json want;  // columns of the stored row
  };
  // Read from the settings, so the table holds whatever the default model is set to.
  std::string def_model = run_settings().DEFAULT_MODEL;
  const std::vector<Case> cases = {
      {"defaults", {{"prompt", "  일  "}},
       {{"title", "(제목 없음)"}, {"prompt", "일"}, {"model", def_model}, {"effort", ""}, {"kind", "interval"},
        {"value", "60"}, {"ready", 0}, {"enabled", 1}}},
      {"kept", {{"prompt", "일"}, {"title", " 제목 "}, {"model", "opus"}, {"effort", "low"}, {"kind", "daily"},
                {"value", "07:15"}, {"ready", true}},
       {{"title", "제목"}, {"model", "opus"}, {"effort", "low"}, {"kind", "daily"}, {"value", "07:15"}, {"ready", 1}}},
      {"bad effort and kind", {{"prompt", "일"}, {"effort", "huge"}, {"kind", "yearly"}, {"value", "5"}},
       {{"effort", ""}, {"kind", "interval"}, {"value", "5"}}},
      {"value 0 takes the default", {{"prompt", "일"}, {"kind", "weekly"}, {"value", 0}}, {{"value", "0:09:00"}}},
      {"value false takes the default", {{"prompt", "일"}, {"kind", "daily"}, {"value", false}}, {{"value", "09:00"}}},
      {"value empty takes the default", {{"prompt", "일"}, {"kind", "daily"}, {"value", ""}}, {{"value", "09:00"}}},
      {"value as a number becomes text", {{"prompt", "일"}, {"value", 15}}, {{"value", "15"}}},
      {"ready false", {{"prompt", "일"}, {"ready", false}}, {{"ready", 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = add_schedule(c.body);
    ASSERT_TRUE(r.contains("id")) << r.dump();
    json row = sched(r["id"].get<long long>());
    // Compares only the columns a case names, so each row of the table can stay with the fields it
    // is about.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(row[k], v) << k;
    EXPECT_EQ(row["workdir"], WORKDIR());
    EXPECT_EQ(row["created_at"], now.load());
    EXPECT_EQ(r["next_run"], row["next_run"]);
    // Worked out from the stored kind and value and not from the request. A body with the kind
    // "yearly" and value 5 is stored as an interval, so its next run is 300 seconds from now.
    EXPECT_EQ(row_real(row, "next_run"), _calc_next(row["kind"], row["value"], now.load()));
    EXPECT_EQ(r["ready"], row["ready"]);
  }
  // A prompt of blanks is empty after trimming and gets the same answer as a body that is not an
  // object at all; neither one throws.
  EXPECT_EQ(add_schedule({{"prompt", " \n "}}), json({{"error", "prompt required"}}));
  EXPECT_EQ(add_schedule(json::array()), json({{"error", "prompt required"}}));
  auto c = db();
  EXPECT_EQ(row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards"), "n"), 0) << "adding makes no card";
}

// Shows that missed times are not made up for. In three days 72 hourly times go by, yet one pass
// makes one card and sets next_run to an hour from the current clock. Counting on from the old
// next_run would leave it in the past, and the second pass would make another card.
TEST_F(SchedTest, ThreeDaysClosedGiveOneCardAndTheFirstComesOnePeriodLater) {
  double t0 = now;
  long long id = add({{"title", "매시"}, {"kind", "interval"}, {"value", "60"}});
  now = t0 + 59 * 60;
  EXPECT_EQ(scheduler_pass(), 0) << "not at once";
  now = t0 + 3 * 86400;
  EXPECT_EQ(scheduler_pass(), 1);
  EXPECT_EQ(scheduler_pass(), 0);
  auto cards = cards_of(id);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["title"], "[예약] 매시");
  EXPECT_EQ(cards[0]["status"], "todo");
  EXPECT_EQ(cards[0]["created_at"], now.load());
  // The schedule is not ready, so its card carries the setup rules in front of the prompt and no
  // special permission.
  EXPECT_EQ(cards[0]["prompt"], std::string(SCHED_SETUP_RULES) + "보고서를 정리해");
  EXPECT_EQ(cards[0]["permmode"], "");
  json s = sched(id);
  EXPECT_EQ(s["last_run"], now.load());
  EXPECT_EQ(s["next_run"], now.load() + 3600);
}

// While the schedule is off, next_run stays where it was, one minute after adding. A week later
// that time is long past, so the first pass after switching on makes a card at once.
TEST_F(SchedTest, OffSchedulesDoNotFireAndFireAgainWhenSwitchedOn) {
  long long id = add({{"title", "끔"}, {"kind", "interval"}, {"value", "1"}});
  ASSERT_TRUE(schedule_action(sid(id), "toggle"));
  EXPECT_EQ(sched(id)["enabled"], 0);
  now = now + 7 * 86400;
  EXPECT_EQ(scheduler_pass(), 0);
  double next = row_real(sched(id), "next_run");
  ASSERT_TRUE(schedule_action(sid(id), "toggle"));
  EXPECT_EQ(sched(id)["enabled"], 1);
  EXPECT_EQ(row_real(sched(id), "next_run"), next) << "switching on keeps next_run";
  EXPECT_EQ(scheduler_pass(), 1);
}

// A schedule keeps the folder that was current when it was added, and its cards take that folder,
// not the one open when they are made. The schedule goes on firing while another folder is open.
TEST_F(SchedTest, CardsOfAnotherFolderWaitInTodo) {
  std::string first = WORKDIR();
  long long id = add({{"title", "첫 폴더"}, {"kind", "interval"}, {"value", "60"}});
  std::string other = (env.root() / "other").string();
  fs::create_directories(other);
  set_workdir(other);
  for (int h = 1; h <= 2; ++h) {
    // The clock lands exactly on next_run in each turn, so this also checks that a schedule is due
    // at its time and not only after it.
    now = now + 3600;
    EXPECT_EQ(scheduler_pass(), 1);
  }
  auto cards = cards_of(id);
  ASSERT_EQ(cards.size(), 2u);
  for (auto& c : cards) EXPECT_EQ(c["workdir"], first);
  EXPECT_TRUE(pick_cards().empty()) << "the worker starts only cards of the current folder";
  set_workdir(first);
  auto picked = pick_cards();
  EXPECT_EQ(picked.size(), 2u);
}

TEST_F(SchedTest, ToggleOffFinishesItsRunningAndWaitingCardsAndKillsTheGroup) {
  set_concurrency(json(1));
  test::write_scenario(scenarios, {{"steps", json::array({{{"hang", true}}})}}, "hang.json");
  long long id = add({{"title", "멈춤"}, {"prompt", "오래 걸림 [[fake:hang]]"}, {"ready", true}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  // Belongs to no schedule and lies in another folder, so the worker does not start it and any
  // change to it could only come from the toggle.
  long long other = env.add_card({{"status", "todo"}, {"workdir", (env.root() / "away").string()}});
  auto cards = cards_of(id);
  ASSERT_EQ(cards.size(), 2u);
  long long running = cards[0]["id"], waiting = cards[1]["id"];
  start_worker();
  json line;
  ASSERT_TRUE(wait_until([&] { return !(line = test::fake_log_for(log, running)).is_null(); }, 20));
  long long pgid = line["pgid"];
  // The group must have been seen alive first; otherwise the check that it is gone would also pass
  // for a run that never started.
  ASSERT_TRUE(wait_until([&] { return test::group_alive(pgid) > 0; }));
  EXPECT_EQ(env.card(waiting)["status"], "todo");
  ASSERT_TRUE(schedule_action(sid(id), "toggle"));
  // Checked without waiting, so both cards have to be written as done by the time schedule_action
  // returns. Only the end of the processes may take longer, and that is awaited below.
  for (long long c : {running, waiting}) {
    json card = env.card(c);
    EXPECT_EQ(card["status"], "done") << c;
    EXPECT_EQ(card["result"], "[사용자가 완료 처리]");
  }
  EXPECT_TRUE(wait_until([&] { return test::group_alive(pgid) == 0; }, 15)) << "the run's group is gone";
  EXPECT_EQ(env.card(other)["status"], "todo") << "cards of no schedule are left alone";
}

// The first card is made while the schedule is ready, the second by the re-setup that takes the
// ready state away, so the same stored prompt appears once under the ready note with full
// permission and once under the setup rules without it.
TEST_F(SchedTest, RunAndResetupCards) {
  long long id = add({{"title", "준비"}, {"prompt", "최종 지시"}, {"ready", true}, {"effort", "medium"},
                      {"model", "haiku"}});
  json before = sched(id);
  now = now + 10;
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  json after = sched(id);
  // Running by hand leaves the timetable alone: although the clock moved by ten seconds, neither
  // time changes.
  EXPECT_EQ(after["last_run"], before["last_run"]);
  EXPECT_EQ(after["next_run"], before["next_run"]);
  ASSERT_TRUE(schedule_action(sid(id), "resetup"));
  EXPECT_EQ(sched(id)["ready"], 0);
  EXPECT_EQ(sched(id)["prompt"], "최종 지시");
  auto cards = cards_of(id);
  ASSERT_EQ(cards.size(), 2u);
  struct Want {
    const char* title;
    std::string prompt;
    const char* perm;
  };
  const Want want[] = {{"[예약] 준비", std::string(SCHED_READY_NOTE) + "최종 지시", "full"},
                       {"[예약 재설정] 준비", std::string(SCHED_SETUP_RULES) + "최종 지시", ""}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(cards[i]["title"], want[i].title);
    EXPECT_EQ(cards[i]["prompt"], want[i].prompt);
    EXPECT_EQ(cards[i]["permmode"], want[i].perm);
    EXPECT_EQ(cards[i]["effort"], "medium");
    EXPECT_EQ(cards[i]["model"], "haiku");
    EXPECT_EQ(cards[i]["status"], "todo");
    EXPECT_EQ(cards[i]["workdir"], WORKDIR());
    EXPECT_EQ(cards[i]["created_at"], now.load());
  }
}

// An id that is no integer or an action that is not known gives false. For an id that does not
// exist the answer depends on the action: run and resetup need the row to make a card from it and
// fail, while toggle and delete report success with nothing to change.
TEST_F(SchedTest, ActionResults) {
  long long id = add({});
  struct Case {
    std::string sid, action;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"x", "run", false},         {"", "toggle", false},       {"1.5", "delete", false},
      {sid(id), "bogus", false},   {sid(id), "", false},        {"424242", "run", false},
      {"424242", "resetup", false}, {"424242", "toggle", true}, {"424242", "delete", true},
  };
  for (auto& c : cases) EXPECT_EQ(schedule_action(c.sid, c.action), c.ok) << c.sid << " " << c.action;
  EXPECT_TRUE(cards_of(id).empty());
  EXPECT_TRUE(schedule_action(" " + sid(id) + " ", "run")) << "an id reads as an integer";
  EXPECT_TRUE(schedule_action(sid(id), "delete"));
  EXPECT_TRUE(sched(id).is_null());
  EXPECT_EQ(cards_of(id).size(), 1u) << "its cards stay";
}

// Sets up a state unlike the defaults, ready, switched off and with a last run of 123, so that an
// update which wrote any of the three would be noticed. The request's own ready value is ignored.
TEST_F(SchedTest, UpdateReplacesTheFieldsAndKeepsTheState) {
  long long id = add({{"title", "원래"}, {"ready", true}});
  ASSERT_TRUE(schedule_action(sid(id), "toggle"));
  {
    auto c = db();
    c.run("UPDATE schedules SET last_run=123 WHERE id=?", {id});
  }
  now = now + 500;
  ASSERT_TRUE(schedule_update(sid(id), {{"prompt", " 새 지시 "}, {"title", "바뀜"}, {"kind", "daily"}, {"value", "7:30"},
                                        {"effort", "max"}, {"model", "opus"}, {"ready", false}}));
  json s = sched(id);
  EXPECT_EQ(s["prompt"], "새 지시");
  EXPECT_EQ(s["title"], "바뀜");
  EXPECT_EQ(s["kind"], "daily");
  EXPECT_EQ(s["value"], "7:30");
  EXPECT_EQ(s["effort"], "max");
  EXPECT_EQ(s["model"], "opus");
  // The next run is worked out afresh from the moment of the update, 500 seconds after adding. The
  // value is stored as typed, "7:30", without a leading zero.
  EXPECT_EQ(row_real(s, "next_run"), _calc_next("daily", "7:30", now.load()));
  EXPECT_EQ(s["ready"], 1);
  EXPECT_EQ(s["enabled"], 0);
  EXPECT_EQ(s["last_run"], 123.0);
  // An empty prompt, an id that is no number and an unknown id are refused, and the refused update
  // leaves the row as it was.
  EXPECT_FALSE(schedule_update(sid(id), {{"prompt", "  "}}));
  EXPECT_FALSE(schedule_update("abc", {{"prompt", "일"}}));
  EXPECT_FALSE(schedule_update("424242", {{"prompt", "일"}}));
  EXPECT_EQ(sched(id)["prompt"], "새 지시");
}

// The last card is found by its title, the prefix plus the schedule's title, and not by the
// schedule's id: the cards here are added without one. Changing the title therefore cuts the link
// to the older cards.
TEST_F(SchedTest, LastCardFollowsTheTitle) {
  long long id = add({{"title", "보고"}});
  std::string other = (env.root() / "other").string();
  json s = list_schedules()[0];
  EXPECT_TRUE(s["last_card"].is_null());
  std::string long_result(70, 'x');
  long_result = "  \n" + std::string("가나다") + long_result + "  ";
  long long older = env.add_card({{"title", "[예약] 보고"}, {"status", "done"}, {"result", "옛것"}});
  long long newest = env.add_card({{"title", "[예약] 보고"}, {"status", "error"}, {"result", long_result},
                                   {"workdir", other}, {"created_at", 99.5}});
  env.add_card({{"title", "[예약 재설정] 보고"}, {"status", "done"}});
  (void)older;
  s = list_schedules()[0];
  ASSERT_FALSE(s["last_card"].is_null());
  EXPECT_EQ(s["last_card"]["id"], newest) << "any working folder, highest id, re-setup cards never";
  EXPECT_EQ(s["last_card"]["status"], "error");
  // The result is trimmed first and then cut to 60 characters, here 3 Korean ones and 57 times x.
  // They are counted as characters and not as bytes, so a cut does not split a letter.
  EXPECT_EQ(s["last_card"]["snippet"], "가나다" + std::string(57, 'x'));
  EXPECT_EQ(s["last_card"]["at"], 99.5);
  for (const char* k : {"id", "title", "prompt", "model", "kind", "value", "enabled", "last_run", "next_run",
                        "created_at", "workdir", "ready", "effort"})
    EXPECT_TRUE(s.contains(k)) << k;
  ASSERT_TRUE(schedule_update(sid(id), {{"prompt", "일"}, {"title", "새 이름"}}));
  EXPECT_TRUE(list_schedules()[0]["last_card"].is_null());
}

// The two schedules of the first folder come back when it is opened again, so changing the folder
// only filters the list.
TEST_F(SchedTest, ListIsTheCurrentFolderNewestFirst) {
  long long a = add({{"title", "a"}});
  long long b = add({{"title", "b"}});
  std::string first = WORKDIR();
  std::string other = (env.root() / "other").string();
  fs::create_directories(other);
  set_workdir(other);
  long long c = add({{"title", "c"}});
  json l = list_schedules();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], c);
  set_workdir(first);
  l = list_schedules();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["id"], b);
  EXPECT_EQ(l[1]["id"], a);
}

// ---------------------------------------------------------------- ready prompts from real runs

TEST_F(SchedTest, SetupCardWithTwoReadyBlocksStoresTheFirst) {
  // Two complete blocks with text before, between and after them, so the test can tell which one
  // is stored and what remains of the reply.
  const std::string reply =
      "확인했습니다.\n준비되었습니다!\n@@READY_PROMPT@@\n  매일 reports/ 폴더를 요약해 summary.md에 쓰기\n@@END_READY@@\n"
      "참고로 다른 안:\n@@READY_PROMPT@@두 번째 안@@END_READY@@\n  ";
  // The file's name without its ending is what the marker in the prompt names, and so ties this
  // reply to the schedule's card.
  test::write_scenario(scenarios, {{"reply", reply}, {"cost", 0.01}}, "two_blocks.json");
  long long id = add({{"title", "요약"}, {"prompt", "요약해줘 [[fake:two_blocks]]"}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  long long card = cards_of(id)[0]["id"];
  run_now(card);
  json s = sched(id);
  EXPECT_EQ(s["ready"], 1);
  EXPECT_EQ(s["prompt"], "매일 reports/ 폴더를 요약해 summary.md에 쓰기");
  json c = env.card(card);
  EXPECT_EQ(c["status"], "done");
  // Both blocks are cut from the shown reply, also the one that is not used, and the note with the
  // stored prompt is added at the end.
  EXPECT_EQ(c["result"],
            std::string("확인했습니다.\n준비되었습니다!\n\n참고로 다른 안:\n\n✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 "
            "없이 자동 실행됩니다.\n\n[저장된 최종 프롬프트]\n매일 reports/ 폴더를 요약해 summary.md에 쓰기"));
  // From now on its cards carry the stored prompt under the ready note, with every permission.
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  json next = cards_of(id)[1];
  EXPECT_EQ(next["prompt"], std::string(SCHED_READY_NOTE) + "매일 reports/ 폴더를 요약해 summary.md에 쓰기");
  EXPECT_EQ(next["permmode"], "full");
}

// A block in the reply has an effect only while the schedule is in setup. Here neither the stored
// prompt changes nor is the block cut from the card's result.
TEST_F(SchedTest, ReadyScheduleKeepsItsPromptAndTheCardItsResult) {
  const std::string reply = "다시 제안합니다 @@READY_PROMPT@@ 다른 지시 @@END_READY@@";
  test::write_scenario(scenarios, {{"reply", reply}}, "again.json");
  long long id = add({{"title", "준비됨"}, {"prompt", "원래 지시 [[fake:again]]"}, {"ready", true}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  long long card = cards_of(id)[0]["id"];
  run_now(card);
  EXPECT_EQ(sched(id)["prompt"], "원래 지시 [[fake:again]]");
  EXPECT_EQ(env.card(card)["status"], "done");
  EXPECT_EQ(env.card(card)["result"], reply);
}

// A block without text counts as no block: storing it would leave a ready schedule with nothing to
// do. The reply stays on the card whole, markers included.
TEST_F(SchedTest, SetupCardWithoutABlockOrWithAnEmptyOneStaysInSetup) {
  for (const char* reply : {"아직 정할 것이 있습니다.", "@@READY_PROMPT@@ \n @@END_READY@@ 비었음"}) {
    SCOPED_TRACE(reply);
    test::write_scenario(scenarios, {{"reply", reply}}, "noblock.json");
    long long id = add({{"prompt", "일 [[fake:noblock]]"}});
    ASSERT_TRUE(schedule_action(sid(id), "run"));
    long long card = cards_of(id)[0]["id"];
    run_now(card);
    EXPECT_EQ(sched(id)["ready"], 0);
    EXPECT_EQ(env.card(card)["result"], reply);
  }
}

TEST_F(SchedTest, AFailedHandOverAfterTheRunIsPrinted) {
  const std::string reply = "준비되었습니다!\n@@READY_PROMPT@@ 매일 정리 @@END_READY@@";
  test::write_scenario(scenarios, {{"reply", reply}}, "ready_once.json");
  long long id = add({{"prompt", "정리 [[fake:ready_once]]"}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  long long card = cards_of(id)[0]["id"];
  {
    auto c = db();
    // Hides the table, so that the hand-over at the end of the run fails while the card itself can
    // still be read and written. It must be named back before sched() reads it below.
    c.exec("ALTER TABLE schedules RENAME TO schedules_away");
  }
  testing::internal::CaptureStdout();
  run_now(card);
  std::string out = testing::internal::GetCapturedStdout();
  {
    auto c = db();
    c.exec("ALTER TABLE schedules_away RENAME TO schedules");
  }
  // The failure is reported in the output and does not leave run_card as an exception, which would
  // end the test here.
  EXPECT_NE(out.find("scheduler error: "), std::string::npos) << out;
  json c = env.card(card);
  EXPECT_EQ(c["status"], "done") << "the written outcome stays";
  EXPECT_EQ(c["result"], reply);
  EXPECT_EQ(sched(id)["ready"], 0);
}

// Takes the setup through two runs of one card. The first ends with a question and leaves the card
// in review, and the schedule is not ready yet; the answer continues the same session and brings
// the block.
TEST_F(SchedTest, SetupDialogueAsksThenHandsInTheReadyPrompt) {
  // The scenario the page tests use too: a question first, then the ready block on the answer.
  ::setenv("FAKE_CLAUDE_SCENARIOS", (fs::path(QUILLORY_TEST_DIR) / "fake-claude-scenarios").c_str(), 1);
  long long id = add({{"title", "대화"}, {"prompt", "주간 보고 [[fake:sched_setup]]"}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  long long card = cards_of(id)[0]["id"];
  run_now(card);
  json c = env.card(card);
  ASSERT_EQ(c["status"], "review") << c.dump();
  EXPECT_EQ(sched(id)["ready"], 0);
  {
    auto db_ = db();
    // Stands for the user's answer: the card's own session becomes the one to resume and the text
    // goes in as its input. run_card is then called directly, as the card is already marked
    // running.
    db_.run("UPDATE cards SET status='running', resume_sid=session_id, resume_input='reports 폴더' WHERE id=?",
            {card});
  }
  run_card(card);
  c = env.card(card);
  EXPECT_EQ(c["status"], "done") << c.dump();
  json s = sched(id);
  EXPECT_EQ(s["ready"], 1);
  EXPECT_NE(row_text(s, "prompt").find("reports"), std::string::npos) << s["prompt"];
  // The prompt shown on the card has to be the same text that was stored in the schedule.
  EXPECT_NE(row_text(c, "result").find("[저장된 최종 프롬프트]\n" + row_text(s, "prompt")), std::string::npos);
}

TEST_F(SchedTest, ArmIgnoresCardsWithoutASchedule) {
  long long card = env.add_card({{"status", "done"}, {"result", "r"}});
  // Present only as a witness: a hand-over that picked a schedule without a proper id would show
  // up here.
  long long id = add({});
  _arm_schedule_if_ready(card, 0, "@@READY_PROMPT@@ x @@END_READY@@");
  EXPECT_EQ(sched(id)["ready"], 0);
  EXPECT_EQ(env.card(card)["result"], "r");
  _arm_schedule_if_ready(card, 424242, "@@READY_PROMPT@@ x @@END_READY@@");
  EXPECT_EQ(env.card(card)["result"], "r") << "a schedule that is gone changes nothing";
}

// ---------------------------------------------------------------- the loop thread

TEST_F(SchedTest, LoopMakesTheDueCardsAndStops) {
  long long id = add({{"kind", "interval"}, {"value", "5"}});
  // Moved before the loop starts, so the schedule is already due at the first pass. Afterwards the
  // clock stands still and next_run lies 5 minutes ahead, so further passes make no second card.
  now = now + 3600;
  start_scheduler();
  EXPECT_TRUE(wait_until([&] { return cards_of(id).size() == 1; }, 10));
  stop_scheduler();
  EXPECT_EQ(cards_of(id).size(), 1u);
}

TEST_F(SchedTest, LoopPrintsAFailedPassAndGoesOn) {
  add({});
  {
    auto c = db();
    c.exec("ALTER TABLE schedules RENAME TO schedules_away");
  }
  testing::internal::CaptureStdout();
  // The loop always makes its first pass before it looks at the stop flag, then sleeps.
  start_scheduler();
  // The stop comes before the output is read, since the checks below expect the whole line of the
  // failed pass to be there.
  stop_scheduler();
  std::string out = testing::internal::GetCapturedStdout();
  {
    auto c = db();
    c.exec("ALTER TABLE schedules_away RENAME TO schedules");
  }
  // Searching backwards from position 0 finds the text only at the very start, so nothing may be
  // printed before it. The single line break then shows that exactly one message was written.
  EXPECT_EQ(out.rfind("scheduler error: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The table is back and a pass runs without an error. It makes nothing because the schedule is
  // due only an hour after a clock that has not moved.
  EXPECT_EQ(scheduler_pass(), 0);
}

// ---------------------------------------------------------------- calendar

TEST_F(SchedTest, CalendarDaysBoundsAndEntries) {
  const double mar1_2330 = 1772407800;  // 2026-03-01 23:30 UTC = 2 March 08:30 in UTC+9
  std::string other = (env.root() / "other").string();
  // The spare blanks in the title test that the name is trimmed after the prefix is taken off. The
  // run lasts 65.9 seconds and is shown as 65, cut and not rounded.
  long long a = env.add_card({{"title", "[예약]  보고  "}, {"sched_id", 1}, {"status", "done"}, {"started_at", mar1_2330},
                              {"finished_at", mar1_2330 + 65.9}, {"cost", 0.25}, {"model", "opus"},
                              {"session_id", "s-a"}});
  // Has no start, so its creation time decides the day: 23:30 UTC on 28 February is already 1
  // March at UTC+9.
  long long b = env.add_card({{"title", "[예약] 대기"}, {"sched_id", 1}, {"status", "todo"},
                              {"created_at", mar1_2330 - 86400}});
  // This card and the next two must stay out of the calendar, each for one reason: a re-setup
  // title, another folder, and no schedule.
  env.add_card({{"title", "[예약 재설정] 보고"}, {"sched_id", 1}, {"status", "done"}, {"started_at", mar1_2330}});
  env.add_card({{"title", "[예약] 다른 폴더"}, {"sched_id", 1}, {"workdir", other}, {"started_at", mar1_2330}});
  env.add_card({{"title", "[예약] 일반 카드"}, {"sched_id", 0}, {"started_at", mar1_2330}});
  // Ends 600 seconds before it starts, which would give a negative duration and tests that it is
  // held at 0.
  long long archived = env.add_card({{"title", "[예약] 보관"}, {"sched_id", 2}, {"status", "done"}, {"archived", 1},
                                     {"started_at", mar1_2330 + 3600}, {"finished_at", mar1_2330 + 3000}});
  env.add_card({{"title", "[예약] 시각 없음"}, {"sched_id", 2}, {"created_at", nullptr}});

  // An empty bound leaves that side open, so all cards that count are here: the finished, the
  // waiting and the archived one. The card without any time has no day and is left out.
  ojson all = schedule_calendar("", "");
  EXPECT_EQ(all["count"], 3);
  ASSERT_EQ(all["days"].size(), 2u);
  auto it = all["days"].begin();
  EXPECT_EQ(it.key(), "2026-03-02") << "days in the order of their first card";
  EXPECT_EQ((++it).key(), "2026-03-01");

  // Both bounds belong to the range, so the same day given twice selects that one day.
  ojson one = schedule_calendar("2026-03-02", "2026-03-02");
  EXPECT_EQ(one["count"], 2);
  ASSERT_EQ(one["days"].size(), 1u);
  auto& day = one["days"]["2026-03-02"];
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0]["card_id"], a);
  EXPECT_EQ(day[0]["name"], "보고");
  EXPECT_EQ(day[0]["status"], "done");
  EXPECT_EQ(day[0]["duration"], 65);
  EXPECT_EQ(day[0]["cost"], 0.25);
  EXPECT_EQ(day[0]["model"], "opus");
  EXPECT_EQ(day[0]["session_id"], "s-a");
  EXPECT_EQ(day[0]["has_artifact"], false);
  EXPECT_EQ(day[0]["artifact_count"], 0);
  EXPECT_TRUE(day[0]["link"].is_null());
  EXPECT_EQ(day[1]["card_id"], archived) << "archived cards are runs too";
  EXPECT_EQ(day[1]["duration"], 0) << "never below 0";

  ojson early = schedule_calendar("", "2026-03-01");
  ASSERT_EQ(early["count"], 1);
  auto& e = early["days"]["2026-03-01"][0];
  EXPECT_EQ(e["card_id"], b) << "never started: its creation day";
  // What is unknown stays null for times and duration, while cost and session fall back to 0 and
  // an empty text.
  EXPECT_TRUE(e["started_at"].is_null());
  EXPECT_TRUE(e["duration"].is_null());
  EXPECT_EQ(e["cost"], 0);
  EXPECT_EQ(e["session_id"], "");
  EXPECT_EQ(schedule_calendar("2026-03-03", "")["count"], 0);
}

TEST_F(SchedTest, CalendarLinksARepresentativeArtifactOncePerSession) {
  std::atomic<int> scans{0};
  // Replaces the search for artifacts and counts its calls. For the first session the page is
  // second in the list, so a link that simply took the first entry would be noticed.
  set_calendar_artifacts([&](const std::string& sid) {
    ++scans;
    if (sid == "s-html")
      return json::array({{{"path", "/w/a.md"}, {"name", "a.md"}, {"type", "text"}, {"ext", ".md"}},
                          {{"path", "/w/r.HTML"}, {"name", "r.HTML"}, {"type", "html"}, {"ext", ".html"}}});
    if (sid == "s-md") return json::array({{{"path", "/w/b.csv"}, {"name", "b.csv"}, {"type", "csv"}, {"ext", ".csv"}}});
    return json::array();
  });
  long long h = env.add_card({{"title", "[예약] h"}, {"sched_id", 1}, {"status", "done"}, {"session_id", "s-html"}});
  long long m = env.add_card({{"title", "[예약] m"}, {"sched_id", 1}, {"status", "done"}, {"session_id", "s-md"}});
  env.add_card({{"title", "[예약] e"}, {"sched_id", 1}, {"status", "error"}, {"session_id", "s-err"}});
  // The second turn must give the same entries without a new search, which the count after the
  // loop proves: one call for each of the two done cards and none for the failed one.
  for (int pass = 0; pass < 2; ++pass) {
    ojson cal = schedule_calendar("", "");
    ojson entries = ojson::array();
    // The cards are added without times, so the test does not rely on their day and gathers the
    // entries of all days into one list.
    for (auto& [day, list] : cal["days"].items())
      for (auto& x : list) entries.push_back(x);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["card_id"], h);
    EXPECT_EQ(entries[0]["artifact_count"], 2);
    // The link holds path, name and type only; the ending that the finder also returned is not
    // passed on.
    EXPECT_EQ(entries[0]["link"], ojson({{"path", "/w/r.HTML"}, {"name", "r.HTML"}, {"type", "html"}}));
    EXPECT_EQ(entries[1]["card_id"], m);
    EXPECT_EQ(entries[1]["has_artifact"], true);
    EXPECT_EQ(entries[1]["link"]["name"], "b.csv") << "no page: the first artifact";
    EXPECT_EQ(entries[2]["has_artifact"], false) << "only done cards have artifacts";
  }
  EXPECT_EQ(scans.load(), 2) << "each done card's session is scanned once";
}

// The same rule with the built-in search, as no finder is set here. Both files exist before the
// run and the reply merely names them, the page second, yet the page becomes the link.
TEST_F(SchedTest, CalendarFindsTheArtifactsARunNamed) {
  test::put(env.work() / "notes.md", "# 메모");
  test::put(env.work() / "보고서.html", "<h1>보고</h1>");
  test::write_scenario(scenarios, {{"reply", "notes.md 정리 후 보고서.html 을 만들었습니다."}}, "report.json");
  long long id = add({{"title", "보고"}, {"prompt", "보고서 [[fake:report]]"}, {"ready", true}});
  ASSERT_TRUE(schedule_action(sid(id), "run"));
  long long card = cards_of(id)[0]["id"];
  run_now(card);
  ASSERT_EQ(env.card(card)["status"], "done");
  ojson cal = schedule_calendar("", "");
  ASSERT_EQ(cal["count"], 1);
  ojson entry = cal["days"].begin().value()[0];
  EXPECT_EQ(entry["artifact_count"], 2);
  EXPECT_EQ(entry["has_artifact"], true);
  EXPECT_EQ(entry["link"]["name"], "보고서.html");
  EXPECT_EQ(entry["link"]["type"], "html");
  // The link's path is compared in resolved form, since the test's folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(entry["link"]["path"], fs::canonical(env.work() / "보고서.html").string());
}

}  // namespace sched_t
}  // namespace quillory
