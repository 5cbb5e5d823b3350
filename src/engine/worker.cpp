#include "engine/worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "engine/runner.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "util/clock.h"

namespace quillory {
namespace {

std::atomic<bool> g_stop{false};
// Runner threads still working; lets tests and shutdown wait for them.
std::mutex g_active_mu;
std::condition_variable g_active_cv;
int g_active = 0;
// Cards whose runner thread has not returned yet. Such a card is not started again even when
// it is back in `todo` (stopped and answered while its old run still winds down): the old
// run's end would clear the new run's process record and could write its outcome over it.
std::set<long long> g_active_cards;
std::mutex g_runner_mu;
std::function<void(long long)> g_runner;
std::thread g_thread;

void start_runner(long long id) {
  std::function<void(long long)> r;
  {
    std::lock_guard lk(g_runner_mu);
    r = g_runner;
  }
  if (!r) r = run_card;
  {
    std::lock_guard lk(g_active_mu);
    ++g_active;
    g_active_cards.insert(id);
  }
  std::thread([r, id] {
    r(id);
    {
      std::lock_guard lk(g_active_mu);
      --g_active;
      g_active_cards.erase(id);
      g_active_cv.notify_all();
    }
    // The card may be waiting in `todo` for this run to end (a pending message, say).
    notify_todo();
  }).detach();
}

}  // namespace

std::vector<long long> pick_cards() {
  std::vector<long long> picked;
  int limit = run_settings().CONCURRENCY;
  std::string wd = WORKDIR();
  std::set<long long> busy;
  {
    std::lock_guard lk(g_active_mu);
    busy = g_active_cards;
  }
  auto c = db();
  c.begin();
  long long running = row_int(*c.query_one("SELECT COUNT(*) AS n FROM cards WHERE status='running'"), "n");
  long long slots = limit > 0 ? limit - running : 9999;
  if (slots <= 0) return picked;
  std::set<long long> done, all;
  for (auto& r : c.query("SELECT id, status FROM cards WHERE workdir=?", {wd})) {
    all.insert(row_int(r, "id"));
    if (row_text(r, "status") == "done") done.insert(row_int(r, "id"));
  }
  double now = now_seconds();
  for (auto& r : c.query("SELECT id, depends_on FROM cards WHERE status='todo' AND workdir=? ORDER BY id", {wd})) {
    if (static_cast<long long>(picked.size()) >= slots) break;
    long long dep = row_int(r, "depends_on");
    if (dep != 0 && all.count(dep) && !done.count(dep)) continue;
    long long id = row_int(r, "id");
    if (busy.count(id)) continue;
    c.run("UPDATE cards SET status='running', started_at=? WHERE id=?", {now, id});
    picked.push_back(id);
  }
  c.commit();
  return picked;
}

void worker_loop() {
  while (!g_stop) {
    try {
      for (long long id : pick_cards()) start_runner(id);
    } catch (const std::exception& e) {
      std::cout << "worker error: " << e.what() << std::endl;
    }
    wait_for_todo(1.5);
  }
}

void start_worker() {
  if (g_thread.joinable()) return;  // already running
  g_stop = false;
  g_thread = std::thread(worker_loop);
}

void stop_worker() {
  g_stop = true;
  notify_todo();
  if (g_thread.joinable()) g_thread.join();
}

bool wait_for_runners(double timeout_s) {
  std::unique_lock lk(g_active_mu);
  return g_active_cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [] { return g_active == 0; });
}

void set_card_runner(std::function<void(long long)> runner) {
  std::lock_guard lk(g_runner_mu);
  g_runner = std::move(runner);
}

}  // namespace quillory
