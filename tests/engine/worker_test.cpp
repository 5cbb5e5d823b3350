// The worker loop: which `todo` cards may start, in one locked pass, and the real loop
// running cards through the stand-in CLI.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "engine/worker.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/clock.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

class WorkerTest : public ::testing::Test {
 protected:
  test::TestEnv env;
};

struct Case {
  const char* name;
  int concurrency;
  // Cards to insert, in id order: status, folder ("" here, "o" the other one), depends_on
  // as an index into this list (-1 none, 99 a card that does not exist).
  struct C {
    const char* status;
    const char* folder;
    int dep;
    int archived = 0;
  };
  std::vector<C> cards;
  std::set<int> expect;  // indexes of the cards picked
};

TEST(WorkerPick, Table) {
  std::vector<Case> cases = {
      {"no limit starts all", 0, {{"todo", "", -1}, {"todo", "", -1}, {"todo", "", -1}}, {0, 1, 2}},
      {"limit counts running cards of every folder",
       2,
       {{"running", "o", -1}, {"running", "o", -1}, {"todo", "", -1}},
       {}},
      {"free slots go in id order", 2, {{"running", "o", -1}, {"todo", "", -1}, {"todo", "", -1}}, {1}},
      {"other folders wait", 0, {{"todo", "o", -1}, {"todo", "", -1}}, {1}},
      {"only todo cards", 0, {{"review", "", -1}, {"error", "", -1}, {"done", "", -1}, {"backlog", "", -1}}, {}},
      {"dependency done", 0, {{"done", "", -1}, {"todo", "", 0}}, {1}},
      {"dependency error holds", 0, {{"error", "", -1}, {"todo", "", 0}}, {}},
      {"dependency review holds", 0, {{"review", "", -1}, {"todo", "", 0}}, {}},
      {"dependency todo holds in the same pass", 0, {{"todo", "", -1}, {"todo", "", 0}}, {0}},
      {"dependency archived not done holds", 0, {{"error", "", -1, 1}, {"todo", "", 0}}, {}},
      {"dependency missing starts", 0, {{"todo", "", 99}}, {0}},
      {"dependency in another folder starts", 0, {{"error", "o", -1}, {"todo", "", 0}}, {1}},
      {"held card does not use a slot", 1, {{"error", "", -1}, {"todo", "", 0}, {"todo", "", -1}}, {2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestEnv fresh;
    set_concurrency(json(c.concurrency));
    std::vector<long long> ids;
    for (auto& k : c.cards) {
      json f = {{"status", k.status}, {"archived", k.archived}};
      if (std::string(k.folder) == "o") f["workdir"] = (fresh.root() / "other").string();
      if (k.dep == 99) f["depends_on"] = 424242;
      if (k.dep >= 0 && k.dep != 99) f["depends_on"] = ids[k.dep];
      ids.push_back(fresh.add_card(f));
    }
    double before = now_seconds();
    std::set<long long> want;
    for (int i : c.expect) want.insert(ids[i]);
    auto got = pick_cards();
    EXPECT_EQ(std::set<long long>(got.begin(), got.end()), want);
    for (size_t i = 0; i < ids.size(); ++i) {
      json card = fresh.card(ids[i]);
      if (want.count(ids[i])) {
        EXPECT_EQ(row_text(card, "status"), "running");
        EXPECT_GE(row_real(card, "started_at"), before - 1);
      } else {
        EXPECT_EQ(row_text(card, "status"), c.cards[i].status) << "card " << i << " changed";
      }
    }
    // Picked cards are running now: a second pass never starts them again.
    for (long long id : pick_cards()) EXPECT_FALSE(want.count(id));
  }
}

TEST_F(WorkerTest, FiftyCardsStartInOnePass) {
  set_concurrency(json(0));
  for (int i = 0; i < 50; ++i) env.add_card({{"status", "todo"}});
  EXPECT_EQ(pick_cards().size(), 50u);
  EXPECT_TRUE(pick_cards().empty());
}

TEST_F(WorkerTest, LimitLeavesTheRestForLater) {
  set_concurrency(json(3));
  std::vector<long long> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(env.add_card({{"status", "todo"}}));
  EXPECT_EQ(pick_cards(), (std::vector<long long>{ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(pick_cards().empty());
  {
    auto c = db();
    c.run("UPDATE cards SET status='done' WHERE id=?", {ids[1]});
  }
  EXPECT_EQ(pick_cards(), (std::vector<long long>{ids[3]}));
}

TEST_F(WorkerTest, RealLoopRunsADependencyChain) {
  // The second card waits for the first; the first one's end wakes the loop at once.
  set_concurrency(json(0));
  long long a = env.add_card({{"status", "todo"}, {"prompt", "첫째"}});
  long long b = env.add_card({{"status", "todo"}, {"prompt", "둘째"}, {"depends_on", a}});
  long long held = env.add_card({{"status", "todo"}, {"workdir", (env.root() / "elsewhere").string()}});
  start_worker();
  notify_todo();
  bool finished = wait_until([&] { return row_text(env.card(b), "status") == "done"; }, 20);
  stop_worker();
  ASSERT_TRUE(finished) << row_text(env.card(b), "status") << " " << row_text(env.card(b), "result");
  json ca = env.card(a), cb = env.card(b);
  EXPECT_EQ(row_text(ca, "status"), "done");
  EXPECT_EQ(row_text(ca, "result"), "Done.");
  EXPECT_GE(row_real(cb, "started_at"), row_real(ca, "finished_at"));
  EXPECT_EQ(row_text(env.card(held), "status"), "todo");
}

TEST_F(WorkerTest, ReplacedRunnerGetsEachPickedCardOnce) {
  std::mutex mu;
  std::vector<long long> seen;
  set_card_runner([&](long long id) {
    std::lock_guard lk(mu);
    seen.push_back(id);
    _finish(id, "done", "ok");
  });
  std::vector<long long> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(env.add_card({{"status", "todo"}}));
  start_worker();
  start_worker();  // a second start is harmless
  for (int i = 0; i < 5; ++i) notify_todo();
  bool all = wait_until(
      [&] {
        std::lock_guard lk(mu);
        return seen.size() >= ids.size();
      },
      10);
  stop_worker();
  set_card_runner(nullptr);
  ASSERT_TRUE(all);
  std::lock_guard lk(mu);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, ids);
}

TEST_F(WorkerTest, CardIsNotStartedAgainWhileItsOldRunWindsDown) {
  // Stopped and answered at once: the card is `todo` again while its first runner has not
  // returned yet. A second run then would have its process record wiped by the first one's end.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  set_card_runner([&](long long id) {
    ++calls;
    {
      auto c = db();
      c.run("UPDATE cards SET status='todo' WHERE id=?", {id});
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  long long id = env.add_card({{"status", "todo"}});
  start_worker();
  notify_todo();
  bool first = wait_until([&] { return calls == 1 && row_text(env.card(id), "status") == "todo"; }, 10);
  stop_worker();
  EXPECT_TRUE(first);
  EXPECT_TRUE(pick_cards().empty());
  EXPECT_EQ(row_text(env.card(id), "status"), "todo");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_for_runners(10));
  set_card_runner(nullptr);
  EXPECT_EQ(pick_cards(), (std::vector<long long>{id}));
}

}  // namespace
}  // namespace quillory
