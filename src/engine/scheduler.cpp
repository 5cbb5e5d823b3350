#include "engine/scheduler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/board_db.h"
#include "core/settings.h"
#include "engine/board.h"
#include "util/clock.h"
#include "util/strings.h"
#include "workspace/artifacts.h"
#include "workspace/usage.h"

namespace quillory {

// The rule texts are part of the stored card prompt; the model reads them word for word.
const char* const SCHED_SETUP_RULES = R"RULES([예약 작업 — 설정 모드] 이것은 아직 '설정 중'인 예약 작업입니다. 앞으로 사람 없이 자동 반복 실행됩니다.
당신의 임무: 이 작업이 매번 사람 도움 없이 혼자 완벽히 실행되도록 '실행 조건'을 완성하는 것입니다.
- 필요한 정보·조건(대상 폴더/파일 경로, 동작 방식, 출력 위치·형식 등)이 조금이라도 모호하면 추측하지 말고 '@@ASK@@ <질문>' 형식으로 사용자에게 구체적으로 되물으세요.
- 사용자가 답하면 같은 세션에서 이어서 모든 모호함이 사라질 때까지 보완하세요.
- 모든 조건이 충족되면(이제 매번 혼자 실행해도 된다 싶으면) 다음을 정확히 출력하고 종료하세요:
    1) '준비되었습니다!'
    2) 이어서, 앞으로 매 실행마다 그대로 쓸 '자기완결적 최종 프롬프트'(경로·동작이 모두 박혀 사람에게 물을 필요가 없는 완성된 지시문)를 아래 마커로 감싸 출력:
@@READY_PROMPT@@
(여기에 최종 프롬프트만)
@@END_READY@@
──────────
[설정할 작업]
)RULES";

const char* const SCHED_READY_NOTE = R"NOTE([예약 자동 실행] 아래 작업을 사람 개입 없이 끝까지 수행하세요. 정말로 막혀 진행 불가할 때만 '@@ASK@@ <질문>'으로 알리세요.
──────────
)NOTE";
// Also serves as a search key: list_schedules and schedule_calendar recognise run cards by this
// prefix. The resetup prefix does not begin with it, so resetup cards appear in neither.
const char* const SCHED_RUN_PREFIX = "[예약] ";
const char* const SCHED_RESETUP_PREFIX = "[예약 재설정] ";

namespace {

constexpr double SCHED_DAY = 86400;
constexpr double SCHED_WEEK = 7 * SCHED_DAY;

std::mutex g_clock_mu;
std::function<double()> g_clock;

bool sched_clock_ok(long long h, long long m) { return h >= 0 && h <= 23 && m >= 0 && m <= 59; }

// Gives the next HH:MM strictly after base. With "09:30" and a base of 10:00, or of exactly 09:30,
// the answer is tomorrow's 09:30. A malformed or out-of-range value falls back to 09:00 as a
// whole.
double sched_daily(const std::string& value, double base) {
  int hour = 9, minute = 0;
  auto parts = split(value, ':');
  if (parts.size() == 2) {
    auto h = parse_int(parts[0]), m = parse_int(parts[1]);
    if (h && m && sched_clock_ok(*h, *m)) {
      hour = static_cast<int>(*h);
      minute = static_cast<int>(*m);
    }
  }
  double t = local_clock_at(base, hour, minute);
  if (t <= base) t += SCHED_DAY;
  return t;
}

// Reads "days:HH:MM" with comma-separated day numbers and returns the earliest matching time
// strictly after base. One unreadable day, or a bad time, discards the whole value in favour of
// day 0 at 09:00.
double sched_weekly(const std::string& value, double base) {
  std::set<int> days = {0};
  int hour = 9, minute = 0;
  auto parts = split(value, ':');
  if (parts.size() >= 3) {
    std::set<int> listed;
    bool ok = true;
    for (auto& piece : split(parts[0], ',')) {
      if (trim(piece).empty()) continue;
      auto d = parse_int(piece);
      if (!d) {
        ok = false;
        break;
      }
      // Wraps any integer into 0 to 6, negatives included: -1 becomes 6 and 9 becomes 2.
      listed.insert(static_cast<int>(((*d % 7) + 7) % 7));
    }
    auto h = parse_int(parts[1]), m = parse_int(parts[2]);
    if (ok && h && m && sched_clock_ok(*h, *m)) {
      // An empty day list keeps day 0 but still takes the given time, so ":10:30" means day 0 at
      // 10:30.
      if (!listed.empty()) days = listed;
      hour = static_cast<int>(*h);
      minute = static_cast<int>(*m);
    }
  }
  int w = 0;
  double today = local_clock_at(base, hour, minute, &w);
  double best = 0;
  bool first = true;
  for (int d : days) {
    // Days ahead from today's weekday w: with w = 3, day 1 gives (1 - 3) % 7 + 7 = 5 and day 4
    // gives 1, so day 4 wins. Today's own day gives 0 and moves a week on if its time has passed.
    double cand = today + static_cast<double>(((d - w) % 7 + 7) % 7) * SCHED_DAY;
    if (cand <= base) cand += SCHED_WEEK;
    if (first || cand < best) best = cand;
    first = false;
  }
  return best;
}

}  // namespace

std::string _sched_default_value(const std::string& kind) {
  if (kind == "daily") return "09:00";
  if (kind == "weekly") return "0:09:00";
  return "60";
}

double _calc_next(const std::string& kind, const std::string& value, double base) {
  if (kind == "daily") return sched_daily(value, base);
  if (kind == "weekly") return sched_weekly(value, base);
  // Other kinds are intervals in minutes: "30" adds 1800 seconds, "0" is raised to one minute and
  // unreadable text counts as 60. The conversion to double comes before the multiplication, so a
  // huge number cannot overflow an integer.
  long long n = parse_int(value).value_or(60);
  if (n < 1) n = 1;
  return base + static_cast<double>(n) * 60;
}

std::string _sched_card_prompt(const json& s) {
  return std::string(row_int(s, "ready") == 1 ? SCHED_READY_NOTE : SCHED_SETUP_RULES) + row_text(s, "prompt");
}

// Full permission goes with the ready flag; a card still in setup leaves the field empty.
std::string _sched_card_perm(const json& s) { return row_int(s, "ready") == 1 ? "full" : ""; }

std::string _sched_card_effort(const json& s) { return row_text(s, "effort"); }

double sched_now() {
  std::lock_guard lk(g_clock_mu);
  // The replacement clock runs with g_clock_mu held, so it must not call sched_now or
  // set_sched_clock itself, or it would deadlock.
  return g_clock ? g_clock() : now_seconds();
}

void set_sched_clock(std::function<double()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

namespace {

// A schedule's card, written in the caller's step. `resetup` makes the card that takes the
// schedule through setup again.
void insert_sched_card(Db& c, const json& s, double now, bool resetup) {
  // Works on a copy because the caller read the row before resetting its flag: s may still say
  // ready=1, and the prompt must carry the setup rules. The caller owns the transaction and wakes
  // the worker after committing.
  json as = s;
  if (resetup) as["ready"] = 0;
  std::string title = std::string(resetup ? SCHED_RESETUP_PREFIX : SCHED_RUN_PREFIX) + row_text(s, "title");
  c.run("INSERT INTO cards (title, prompt, model, status, workdir, created_at, sched_id, permmode, effort) "
        "VALUES (?, ?, ?, 'todo', ?, ?, ?, ?, ?)",
        {title, _sched_card_prompt(as), row_text(s, "model"), row_text(s, "workdir"), now, row_int(s, "id"),
         resetup ? std::string() : _sched_card_perm(as), _sched_card_effort(as)});
}

// The fields a schedule takes from the page, as adding and editing read them.
struct SchedFields {
  std::string title, prompt, model, effort, kind, value;
};

// Turns the page's JSON value into text, with 45 becoming "45". Null, false and zero become "",
// which sched_fields then replaces with the default for the kind.
std::string sched_value_text(const json& p) {
  if (!p.is_object()) return "";
  auto it = p.find("value");
  if (it == p.end() || it->is_null()) return "";
  const json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_number_integer()) return v.get<long long>() == 0 ? "" : std::to_string(v.get<long long>());
  if (v.is_number_float()) return v.get<double>() == 0 ? "" : dump_json(v);
  return dump_json(v);
}

SchedFields sched_fields(const json& p) {
  SchedFields f;
  f.prompt = trim(json_str(p, "prompt"));
  f.title = trim(json_str(p, "title"));
  // An empty title is filled in, whereas an empty prompt is left for the callers to refuse.
  if (f.title.empty()) f.title = "(제목 없음)";
  f.model = json_str(p, "model");
  if (f.model.empty()) f.model = run_settings().DEFAULT_MODEL;
  f.effort = json_str(p, "effort");
  if (!is_effort(f.effort)) f.effort = "";
  f.kind = json_str(p, "kind");
  if (f.kind != "interval" && f.kind != "daily" && f.kind != "weekly") f.kind = "interval";
  f.value = sched_value_text(p);
  // Must follow the check of kind, as the default depends on it.
  if (f.value.empty()) f.value = _sched_default_value(f.kind);
  return f;
}

}  // namespace

json list_schedules() {
  std::string wd = WORKDIR();
  auto c = db();
  json out = json::array();
  for (auto& s : c.query("SELECT * FROM schedules WHERE workdir=? ORDER BY id DESC", {wd})) {
    auto card = c.query_one("SELECT id, status, result, created_at FROM cards WHERE title=? ORDER BY id DESC LIMIT 1",
                            {std::string(SCHED_RUN_PREFIX) + row_text(s, "title")});
    if (card) {
      s["last_card"] = {{"id", row_int(*card, "id")},
                        {"status", row_text(*card, "status")},
                        {"snippet", utf8_cut(trim(row_text(*card, "result")), 60)},
                        {"at", (*card)["created_at"]}};
    } else {
      s["last_card"] = nullptr;
    }
    out.push_back(std::move(s));
  }
  return out;
}

json add_schedule(const json& p) {
  SchedFields f = sched_fields(p);
  if (f.prompt.empty()) return {{"error", "prompt required"}};
  // A true flag skips setup altogether. The contains test has to come first, because operator[] on
  // a const object requires the key to exist.
  int ready = p.is_object() && p.contains("ready") && json_truthy(p["ready"]) ? 1 : 0;
  double now = sched_now();
  double next = _calc_next(f.kind, f.value, now);
  auto c = db();
  c.run("INSERT INTO schedules (title, prompt, model, kind, value, enabled, next_run, created_at, workdir, ready, "
        "effort) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
        {f.title, f.prompt, f.model, f.kind, f.value, next, now, WORKDIR(), ready, f.effort});
  return {{"id", c.last_insert_id()}, {"next_run", next}, {"ready", ready}};
}

bool schedule_update(const std::string& sid, const json& payload) {
  auto id = parse_int(sid);
  if (!id) return false;
  SchedFields f = sched_fields(payload);
  if (f.prompt.empty()) return false;
  // Counted afresh from now, so an edit also restarts a running interval. The enabled and ready
  // flags are left as they were.
  double next = _calc_next(f.kind, f.value, sched_now());
  auto c = db();
  return c.run("UPDATE schedules SET title=?, prompt=?, model=?, effort=?, kind=?, value=?, next_run=? WHERE id=?",
               {f.title, f.prompt, f.model, f.effort, f.kind, f.value, next, *id}) > 0;
}

bool schedule_action(const std::string& sid, const std::string& action) {
  auto parsed = parse_int(sid);
  if (!parsed) return false;
  long long id = *parsed;
  if (action == "toggle") {
    std::vector<long long> to_finish;
    {
      auto c = db();
      c.begin();
      auto s = c.query_one("SELECT enabled FROM schedules WHERE id=?", {id});
      int enabled = s && row_int(*s, "enabled") == 1 ? 0 : 1;
      // next_run is not touched, so a schedule switched on again after its time has passed is due
      // at the next pass.
      c.run("UPDATE schedules SET enabled=? WHERE id=?", {enabled, id});
      if (enabled == 0)
        for (auto& r : c.query("SELECT id FROM cards WHERE sched_id=? AND status IN ('running', 'todo') ORDER BY id",
                               {id}))
          to_finish.push_back(row_int(r, "id"));
      c.commit();
    }
    // Force-finishing takes the database lock itself, and kills the running card's group.
    for (long long card : to_finish) force_done(card);
    return true;
  }
  if (action == "delete") {
    auto c = db();
    // Cards already made stay on the board and still show in the calendar, which reads the cards
    // table alone.
    c.run("DELETE FROM schedules WHERE id=?", {id});
    return true;
  }
  if (action != "run" && action != "resetup") return false;
  {
    auto c = db();
    c.begin();
    auto s = c.query_one("SELECT * FROM schedules WHERE id=?", {id});
    if (!s) return false;
    if (action == "resetup") c.run("UPDATE schedules SET ready=0 WHERE id=?", {id});
    // A run by hand ignores the enabled flag and leaves next_run alone, so it comes on top of the
    // regular runs.
    insert_sched_card(c, *s, sched_now(), action == "resetup");
    c.commit();
  }
  notify_todo();
  return true;
}

int scheduler_pass() {
  double now = sched_now();
  int made = 0;
  {
    auto c = db();
    // The new card and the moved next_run are committed together. Were they separate, a failure in
    // between could leave a schedule due with its card already made, and the next pass would make
    // another.
    c.begin();
    for (auto& s : c.query("SELECT * FROM schedules WHERE enabled=1 AND next_run<=? ORDER BY id", {now})) {
      insert_sched_card(c, s, now, false);
      // Counted from now and not from the old next_run, so missed times collapse into one card: an
      // hourly schedule after five hours of downtime makes one card and is next due in an hour.
      c.run("UPDATE schedules SET last_run=?, next_run=? WHERE id=?",
            {now, _calc_next(row_text(s, "kind"), row_text(s, "value"), now), row_int(s, "id")});
      ++made;
    }
    c.commit();
  }
  if (made) notify_todo();
  return made;
}

namespace {
std::mutex g_loop_mu;
std::condition_variable g_loop_cv;
bool g_loop_stop = false;
std::thread g_loop_thread;
}  // namespace

void scheduler_loop() {
  for (;;) {
    try {
      scheduler_pass();
    } catch (const std::exception& e) {
      std::cout << "scheduler error: " << e.what() << std::endl;
    }
    std::unique_lock lk(g_loop_mu);
    // The predicate catches a stop requested while a pass was running, whose notification nobody
    // was waiting for. A failed pass is retried after the same pause.
    if (g_loop_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_loop_stop; })) return;
  }
}

void start_scheduler() {
  // A second start while the thread exists does nothing. g_loop_thread itself has no lock, so
  // starting and stopping must not overlap.
  if (g_loop_thread.joinable()) return;
  {
    std::lock_guard lk(g_loop_mu);
    g_loop_stop = false;
  }
  g_loop_thread = std::thread(scheduler_loop);
}

void stop_scheduler() {
  {
    std::lock_guard lk(g_loop_mu);
    g_loop_stop = true;
  }
  g_loop_cv.notify_all();
  // Joined after the lock is released, since the loop needs g_loop_mu to see the flag. A pass in
  // progress is finished first.
  if (g_loop_thread.joinable()) g_loop_thread.join();
}

std::string _epoch_kst_day(double t) {
  // Keeps the cast to time_t in range; infinities and NaN give no day.
  if (!std::isfinite(t) || std::fabs(t) > 1e13) return "";
  // Adding the offset and reading the result as UTC makes the day independent of the host's time
  // zone. floor rounds -0.5 to -1, where a plain cast would give 0.
  time_t secs = static_cast<time_t>(std::floor(t)) + _KST_OFFSET_S;
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "";
  char buf[16];
  // Accepts only the ten characters of YYYY-MM-DD, so a five-digit year is refused. The calendar
  // compares days as strings and relies on this fixed width.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) != 10) return "";
  return buf;
}

namespace {

std::mutex g_art_mu;
// `_artcache`: each session's artifact list, filled on first use and kept for the process.
std::map<std::string, json> g_artcache;
std::function<json(const std::string&)> g_art_scan;

json calendar_scan(const std::string& sid) {
  std::function<json(const std::string&)> scan;
  {
    std::lock_guard lk(g_art_mu);
    // Copied under the lock and called outside it, so a slow scan does not block others and a
    // replacement during the call does no harm.
    scan = g_art_scan;
  }
  return scan ? scan(sid) : _artifacts(sid);
}

json _artifacts_cached(const std::string& sid) {
  {
    std::lock_guard lk(g_art_mu);
    auto it = g_artcache.find(sid);
    if (it != g_artcache.end()) return it->second;
  }
  // The scan reads transcripts: outside the memo's lock, so other days are not held up.
  json list = calendar_scan(sid);
  // Callers iterate over the list and take its size, so anything but an array becomes an empty
  // one, which is cached too.
  if (!list.is_array()) list = json::array();
  std::lock_guard lk(g_art_mu);
  // If another thread stored the same session during the scan, emplace keeps that entry and both
  // return the same list.
  return g_artcache.emplace(sid, std::move(list)).first->second;
}

// Prefers the first HTML page, then the first entry, and gives null for an empty list. Without an
// ext field the suffix comes from the name, so "Report.HTM" counts as ".htm".
json _pick_artifact(const json& list) {
  for (auto& a : list) {
    std::string ext = lower(json_str(a, "ext"));
    if (ext.empty()) {
      std::string name = lower(json_str(a, "name"));
      auto dot = name.rfind('.');
      if (dot != std::string::npos) ext = name.substr(dot);
    }
    if (ext == ".html" || ext == ".htm") return a;
  }
  return list.empty() ? json() : list[0];
}

json sched_opt_real(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return nullptr;
  return *it;
}

}  // namespace

void set_calendar_artifacts(std::function<json(const std::string&)> scan) {
  std::lock_guard lk(g_art_mu);
  g_art_scan = std::move(scan);
  // Lists cached from the previous scan would otherwise keep being served.
  g_artcache.clear();
}

ojson schedule_calendar(const std::string& date_from, const std::string& date_to) {
  std::vector<json> rows;
  {
    auto c = db();
    rows = c.query(
        "SELECT id, title, status, started_at, finished_at, created_at, cost, model, session_id FROM cards "
        "WHERE workdir=? AND sched_id>0 ORDER BY id",
        {WORKDIR()});
  }
  // Days in the order of their first card, which is why the answer keeps its keys' order.
  ojson days = ojson::object();
  int count = 0;
  for (auto& r : rows) {
    std::string title = row_text(r, "title");
    if (!starts_with(title, SCHED_RUN_PREFIX)) continue;
    json started = sched_opt_real(r, "started_at"), finished = sched_opt_real(r, "finished_at");
    // A card that has not started is filed under the day it was created; without either time it is
    // left out.
    json when = started.is_null() ? sched_opt_real(r, "created_at") : started;
    std::string day = when.is_null() ? "" : _epoch_kst_day(when.get<double>());
    if (day.empty()) continue;
    // With YYYY-MM-DD, string order is date order. Both bounds are inclusive, and an empty one
    // leaves that side open.
    if (!date_from.empty() && day < date_from) continue;
    if (!date_to.empty() && day > date_to) continue;
    ojson duration = nullptr;
    if (!started.is_null() && !finished.is_null()) {
      double d = finished.get<double>() - started.get<double>();
      // Whole seconds, cut and not rounded: 12.9 gives 12. A finish at or before the start gives
      // 0, while a missing time leaves null.
      duration = d > 0 && std::isfinite(d) ? static_cast<long long>(d) : 0LL;
    }
    std::string sid = row_text(r, "session_id");
    json arts = json::array();
    // Other states skip the lookup, so a list is not cached while the run may still be producing
    // files.
    if (row_text(r, "status") == "done" && !sid.empty()) arts = _artifacts_cached(sid);
    json pick = _pick_artifact(arts);
    ojson link = nullptr;
    if (!pick.is_null())
      link = {{"path", json_str(pick, "path")}, {"name", json_str(pick, "name")}, {"type", json_str(pick, "type")}};
    ojson entry = {{"card_id", row_int(r, "id")},
                   {"name", trim(title.substr(std::string(SCHED_RUN_PREFIX).size()))},
                   {"status", row_text(r, "status")},
                   {"started_at", started.is_null() ? ojson() : ojson(started.get<double>())},
                   {"finished_at", finished.is_null() ? ojson() : ojson(finished.get<double>())},
                   {"duration", duration},
                   {"cost", row_real(r, "cost")},
                   {"model", row_text(r, "model")},
                   {"session_id", sid},
                   {"has_artifact", !pick.is_null()},
                   {"artifact_count", arts.size()},
                   {"link", link}};
    if (!days.contains(day)) days[day] = ojson::array();
    days[day].push_back(std::move(entry));
    ++count;
  }
  return {{"days", std::move(days)}, {"count", count}};
}

}  // namespace quillory
