#include "engine/card_notices.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/board_db.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace quillory {
namespace {

std::mutex g_mu;
std::vector<CardNotice> g_pending;  // waiting for the window to close
bool g_flush_planned = false;
// One notice per run and outcome: the card, the outcome and the run's start.
std::set<std::tuple<long long, std::string, double>> g_told;
std::atomic<double> g_window_s{5.0};
std::atomic<double> g_long_run_s{60.0};

const char* ending(const std::string& outcome, bool last) {
  if (outcome == "review") return last ? "답을 기다립니다" : "답을 기다리고";
  if (outcome == "error") return last ? "오류로 멈췄습니다" : "오류로 멈췄고";
  return last ? "끝났습니다" : "끝났고";
}

void flush_later() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::duration<double>(g_window_s.load()));
    std::vector<CardNotice> batch;
    {
      std::lock_guard lk(g_mu);
      batch.swap(g_pending);
      g_flush_planned = false;
    }
    if (batch.empty() || !notify_cards_on()) return;
    std::string error;
    if (!post_notification("Quillory", card_notice_text(batch), &error))
      std::cerr << "card notice: " << error << std::endl;
  }).detach();
}

}  // namespace

std::string card_notice_text(const std::vector<CardNotice>& batch) {
  if (batch.empty()) return "";
  if (batch.size() == 1)
    return "#" + std::to_string(batch[0].id) + " " + batch[0].title + " — " + ending(batch[0].outcome, true);
  std::vector<std::pair<std::string, int>> counts = {{"review", 0}, {"error", 0}, {"done", 0}};
  for (auto& n : batch)
    for (auto& [o, c] : counts)
      if (o == n.outcome) ++c;
  std::vector<std::pair<std::string, int>> present;
  for (auto& oc : counts)
    if (oc.second > 0) present.push_back(oc);
  std::string total = "카드 " + std::to_string(batch.size()) + "개";
  if (present.size() == 1) return total + "가 " + ending(present[0].first, true);
  std::string text = total + " 중 ";
  for (size_t i = 0; i < present.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(present[i].second) + "개는 " + ending(present[i].first, i + 1 == present.size());
  }
  return text;
}

bool notify_cards_on() { return json_truthy(setting("notify_cards", true)); }

json set_notify_cards(const json& on) {
  bool b = json_truthy(on);
  settings_update([&](json& r) { r["notify_cards"] = b; });
  return {{"ok", true}, {"notify_cards", b}};
}

void card_run_finished(long long id, const std::string& status) {
  if (status != "review" && status != "error" && status != "done") return;
  if (!notify_cards_on()) return;
  std::optional<json> row;
  {
    auto c = db();
    row = c.query_one("SELECT title, started_at, finished_at FROM cards WHERE id=?", {id});
  }
  if (!row) return;
  auto num = [&](const char* k) {
    auto it = row->find(k);
    return it != row->end() && it->is_number() ? it->get<double>() : -1.0;
  };
  double started = num("started_at"), finished = num("finished_at");
  if (status == "done" && (started < 0 || finished < 0 || finished - started <= g_long_run_s.load())) return;
  std::lock_guard lk(g_mu);
  if (!g_told.insert({id, status, started}).second) return;
  if (g_told.size() > 20000) g_told.clear();
  g_pending.push_back({id, json_str(*row, "title"), status});
  if (!g_flush_planned) {
    g_flush_planned = true;
    flush_later();
  }
}

void start_card_notices() { on_card_finished(card_run_finished); }

void set_card_notice_timing(double window_s, double long_run_s) {
  g_window_s = window_s;
  g_long_run_s = long_run_s;
}

}  // namespace quillory
