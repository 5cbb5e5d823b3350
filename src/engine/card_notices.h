#pragma once
// Telling the user when a card needs them: a desktop notification when a card stops for an
// answer or with an error, or ends done after a long run. Outcomes that come close together
// are told in one notification.
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

struct CardNotice {
  long long id = 0;
  std::string title;
  std::string outcome;  // "review", "error" or "done"
};

// The body of one notification: "#N 제목 — 답을 기다립니다" for one card, "카드 3개가 답을
// 기다립니다" for several with one outcome, and the counts of each for mixed outcomes.
std::string card_notice_text(const std::vector<CardNotice>& batch);

// Setting `notify_cards` (default true).
bool notify_cards_on();
json set_notify_cards(const json& on);

// Hears every run's end from the board database (on_card_finished); called once at start-up.
void start_card_notices();
// The end of card `id`'s run with the status it was left in.
void card_run_finished(long long id, const std::string& status);

// Tests shorten the grouping window (5 s) and the length that makes a done run worth telling (60 s).
void set_card_notice_timing(double window_s, double long_run_s);

}  // namespace quillory
