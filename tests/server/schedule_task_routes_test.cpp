// Schedule, task and category routes through the real server on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/board_db.h"
#include "engine/scheduler.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/process.h"

namespace quillory {
namespace sched_routes_t {

using test::Answer;
using test::Api;
using test::TestEnv;

// Checks the HTTP answers of the schedule, category and task routes against the state they leave
// behind, read back through later GETs or straight from the database. The fixture builds the
// environment before the API client, so the folders and database exist first and go away last. The
// calls within a test build on one another, so their order matters. The last test uses no fixture:
// it starts the built program twice on one data folder, first with its port occupied and then with
// a free one, and watches the cards table from outside.
class SchedRoutes : public ::testing::Test {
 protected:
  TestEnv env;
  Api api;
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // An answer without an id gives 0, which the caller has to reject itself.
  long long add(const json& body) {
    Answer a = api.post("/api/schedules", body);
    EXPECT_EQ(a.status, 200);
    return a.body.value("id", 0LL);
  }
  size_t card_count() {
    auto c = db();
    return static_cast<size_t>(row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards"), "n"));
  }
};

TEST_F(SchedRoutes, AddListAndStatusCodes) {
  // A refused prompt still answers 200, so only the body tells it from success. A prompt of blanks
  // counts as missing, just like a request with no body.
  Answer bad = api.post("/api/schedules", json{{"prompt", "  "}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, json({{"error", "prompt required"}}));
  EXPECT_EQ(api.post("/api/schedules").body, json({{"error", "prompt required"}})) << "no body";
  long long id = add({{"title", "점검"}, {"prompt", "서버 점검"}, {"kind", "daily"}, {"value", "08:00"}, {"ready", true}});
  ASSERT_GT(id, 0);
  Answer list = api.get("/api/schedules");
  EXPECT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["title"], "점검");
  // The flag was posted as true but comes back as the number 1.
  EXPECT_EQ(list.body[0]["ready"], 1);
  EXPECT_TRUE(list.body[0]["last_card"].is_null());

  std::string p = "/api/schedules/" + std::to_string(id);
  struct Case {
    std::string path;
    json body;
    int status;
  };
  // The rows run in order on the one schedule added above, and the checks after the loop depend on
  // that order. An unknown id is refused by run and resetup but accepted by toggle. A missing,
  // unknown or overlong action is refused as well.
  const std::vector<Case> cases = {
      {p + "/edit", {{"prompt", ""}}, 400},
      {p + "/edit", {{"prompt", "바뀐 점검"}, {"title", "점검"}}, 200},
      {"/api/schedules/abc/run", json::object(), 400},
      {"/api/schedules/424242/run", json::object(), 400},
      {"/api/schedules/424242/resetup", json::object(), 400},
      {"/api/schedules/424242/toggle", json::object(), 200},
      {p, json::object(), 400},
      {p + "/", json::object(), 400},
      {p + "/bogus", json::object(), 400},
      {p + "/run/extra", json::object(), 400},
      {p + "/run", json::object(), 200},
      {p + "/resetup", json::object(), 200},
      {p + "/toggle", json::object(), 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = api.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    // The body follows from the expected status: 200 goes with {"ok": true} and 400 with {"ok":
    // false}.
    EXPECT_EQ(a.body, json({{"ok", c.status == 200}}));
  }
  list = api.get("/api/schedules");
  EXPECT_EQ(list.body[0]["prompt"], "바뀐 점검");
  EXPECT_EQ(list.body[0]["ready"], 0) << "re-setup";
  EXPECT_EQ(list.body[0]["enabled"], 0);
  EXPECT_EQ(list.body[0]["last_card"]["status"], "done") << "toggled off: its cards were finished";
  // The schedule began with no card, so these two come from the accepted calls; a refused call
  // that still made a card would raise the count.
  EXPECT_EQ(card_count(), 2u);
  EXPECT_EQ(api.post(p + "/delete").status, 200);
  EXPECT_TRUE(api.get("/api/schedules").body.empty());
}

TEST_F(SchedRoutes, CalendarQuery) {
  // The moment is late on 1 March in UTC but must count as 2 March below, so days are cut in a
  // time zone ahead of UTC: at UTC+9 it is 08:30 on the 2nd. The second card is exactly one day
  // earlier and falls outside the one-day query.
  const double t = 1772407800;  // 2026-03-01 23:30 UTC
  env.add_card({{"title", "[예약] a"}, {"sched_id", 1}, {"started_at", t}});
  env.add_card({{"title", "[예약] b"}, {"sched_id", 1}, {"started_at", t - 86400}});
  Answer all = api.get("/api/schedules/calendar");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body["count"], 2);
  Answer one = api.get("/api/schedules/calendar?from=2026-03-02&to=2026-03-02");
  EXPECT_EQ(one.body["count"], 1);
  // The calendar gives the name without the "[예약] " prefix that the card's title carries.
  EXPECT_EQ(one.body["days"]["2026-03-02"][0]["name"], "a");
  // Empty bounds behave like absent ones, so both cards are counted again.
  Answer empty_bounds = api.get("/api/schedules/calendar?from=&to=");
  EXPECT_EQ(empty_bounds.body["count"], 2);
}

TEST_F(SchedRoutes, TasksCategoriesAndTimeline) {
  Answer cat = api.post("/api/categories", json{{"name", "운영"}, {"color", "#123abc"}});
  EXPECT_EQ(cat.status, 200);
  long long cid = cat.body["id"];
  EXPECT_EQ(api.post("/api/categories", json{{"name", " "}}).body, json({{"error", "name required"}}));
  std::string cp = "/api/categories/" + std::to_string(cid);
  EXPECT_EQ(api.post(cp + "/edit", json{{"color", "#ffffff"}}).body, json({{"ok", true}}));
  EXPECT_EQ(api.get("/api/categories").body[0]["color"], "#ffffff");

  // The category id is sent as text here and must come back as a number.
  Answer t = api.post("/api/tasks", json{{"title", "배포"}, {"category_id", std::to_string(cid)}});
  EXPECT_EQ(t.status, 200);
  long long tid = t.body["id"];
  EXPECT_EQ(t.body["category_id"], cid);
  std::string tp = "/api/tasks/" + std::to_string(tid);
  // The category still holds the open task, so it is kept and the answer counts what blocks it.
  // The status is 200 even though nothing was deleted.
  Answer full = api.post(cp + "/delete");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, json({{"error", "not empty"}, {"count", 1}}));
  EXPECT_EQ(api.post("/api/tasks/x/edit", json{{"title", "y"}}).body, json({{"error", "bad id"}}));
  EXPECT_EQ(api.post("/api/categories/1/2/edit", json{{"name", "y"}}).body, json({{"error", "bad id"}}))
      << "the id is the whole text between the prefix and the last segment";
  EXPECT_EQ(api.post(tp + "/edit", json{{"title", "배포 2"}}).body, json({{"ok", true}}));
  EXPECT_EQ(api.post("/api/tasks", json{{"title", ""}}).body, json({{"error", "title required"}}));

  // Completing archives the task, which hides it from the plain listing and lets the category be
  // deleted a few lines below, where the same request was refused before.
  EXPECT_EQ(api.post(tp + "/complete").body, json({{"ok", true}}));
  EXPECT_TRUE(api.get("/api/tasks").body.empty());
  Answer all = api.get("/api/tasks?all=1");
  ASSERT_EQ(all.body.size(), 1u);
  EXPECT_EQ(all.body[0]["title"], "배포 2");
  EXPECT_EQ(all.body[0]["status"], "archived");
  // Of the two values tried, only "1" brings in archived tasks; "yes" gives the plain listing,
  // which is empty at this point.
  EXPECT_TRUE(api.get("/api/tasks?all=yes").body.empty());
  EXPECT_EQ(api.post(cp + "/delete").body, json({{"ok", true}}));
  EXPECT_EQ(api.post(tp + "/reopen").body, json({{"ok", true}}));
  EXPECT_EQ(api.get("/api/tasks").body.size(), 1u);

  // The day count defaults to 7 when absent or empty and is held within limits: 0 becomes 1 and
  // 500 becomes 120.
  EXPECT_EQ(api.get("/api/timeline").body["days"], 7);
  EXPECT_EQ(api.get("/api/timeline?days=0").body["days"], 1);
  EXPECT_EQ(api.get("/api/timeline?days=500").body["days"], 120);
  EXPECT_EQ(api.get("/api/timeline?days=").body["days"], 7);
  EXPECT_EQ(api.get("/api/timeline").body["tasks"].size(), 1u);

  // Deleting a task keeps its cards and only sets their task_id back to 0.
  long long card = env.add_card({{"task_id", tid}});
  EXPECT_EQ(api.post(tp + "/delete").body, json({{"ok", true}}));
  EXPECT_EQ(env.card(card)["task_id"], 0);
}

// The real program: its scheduler runs only in the copy that got the port, and a schedule
// that was due while no copy ran makes one card at the start.
TEST(SchedProgram, ADueScheduleFiresOnceOnlyInTheCopyThatServes) {
  TestEnv env;
  std::error_code ec;
  // The program is looked for one folder above the test binary's own: /b/tests/t leads to
  // /b/quillory. QUILLORY_PROGRAM overrides this for other layouts.
  fs::path program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "quillory";
  if (!env_or("QUILLORY_PROGRAM").empty()) program = env_or("QUILLORY_PROGRAM");
  ASSERT_TRUE(fs::exists(program)) << program;
  // Its cards belong to another folder, so no run starts; the browser opener only notes.
  std::string away = (env.root() / "away").string();
  {
    auto c = db();
    // A next_run of 1000 lies decades in the past, so many hourly firings have been missed by the
    // time a copy starts.
    c.run("INSERT INTO schedules (title, prompt, kind, value, enabled, next_run, created_at, workdir, ready) "
          "VALUES ('밀린 일', '정리', 'interval', '60', 1, 1000, 1000, ?, 1)",
          {away});
  }
  fs::path bin = env.root() / "opener";
  test::put(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  // Both starts share one data folder and differ only in the port, so both copies see the same due
  // schedule.
  auto options = [&](int port) {
    ProcessOptions o;
    o.argv = {program.string()};
    // The fake opener's folder comes first in PATH, so xdg-open resolves to it before any
    // installed one.
    o.env_add = {{"QUILLORY_PORT", std::to_string(port)}, {"QUILLORY_DATA", env.data().string()},
                 {"HOME", env.home().string()}, {"CLAUDE_HOME", env.work().string()},
                 {"PATH", bin.string() + ":" + env_or("PATH")}};
    return o;
  };
  auto sched_cards = [] {
    auto c = db();
    return c.query("SELECT * FROM cards WHERE sched_id>0");
  };

  httplib::Server holder;
  int taken = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  // listen_after_bind blocks until stop is called, so it needs its own thread, and stop must come
  // before join or the join would never return.
  std::thread serving([&] { holder.listen_after_bind(); });
  RunResult refused = run_capture(options(taken), 20);
  holder.stop();
  serving.join();
  // Finding the port taken is a normal exit with code 0, not an error.
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_TRUE(sched_cards().empty()) << "a copy that did not get the port fires nothing";

  // A port that was free a moment ago (the HTTP library keeps a socket it never listened on).
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then tells which. If either call fails, port stays 0 and the assertion below
    // stops the test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
  }
  ASSERT_GT(port, 0);
  auto proc = Process::spawn(options(port));
  ASSERT_TRUE(test::wait_until([&] { return !sched_cards().empty(); }, 20)) << proc->stderr_text();
  auto cards = sched_cards();
  ASSERT_EQ(cards.size(), 1u) << "missed firings are not made up";
  EXPECT_EQ(cards[0]["title"], "[예약] 밀린 일");
  EXPECT_EQ(cards[0]["status"], "todo");
  EXPECT_EQ(cards[0]["workdir"], away);
  {
    auto c = db();
    json s = *c.query_one("SELECT last_run, next_run FROM schedules");
    // The interval value 60 is in minutes, so the next run is 3600 seconds later. It counts from
    // the actual firing, not from the old due time, which would have given 4600.
    EXPECT_EQ(row_real(s, "next_run"), row_real(s, "last_run") + 3600);
    EXPECT_GT(row_real(s, "last_run"), 1000);
  }
  ::kill(proc->pid(), SIGTERM);
  // Waits for the signalled program to end before the environment it uses is torn down.
  proc->wait();
}

}  // namespace sched_routes_t
}  // namespace quillory
