/*
 * Finds ready blocks in a reply and moves a schedule from setup to ready with the prompt found
 * there. One helper locates the blocks for both text functions, so they agree on what counts as
 * complete. The schedule and the card's result are then updated in a single transaction.
 */
#include "engine/schedule_arm.h"

#include "core/board_db.h"
#include "util/strings.h"

namespace quillory {
namespace {

constexpr std::string_view SCHED_READY_START = "@@READY_PROMPT@@";
constexpr std::string_view SCHED_READY_END = "@@END_READY@@";
constexpr const char* SCHED_ARMED_NOTE = "✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 없이 자동 실행됩니다.";

// Where the first complete block from `from` begins and ends (past its end marker).
std::optional<std::pair<size_t, size_t>> sched_ready_block(const std::string& text, size_t from) {
  size_t s = text.find(SCHED_READY_START, from);
  if (s == std::string::npos) return std::nullopt;
  size_t e = text.find(SCHED_READY_END, s + SCHED_READY_START.size());
  if (e == std::string::npos) return std::nullopt;
  return std::make_pair(s, e + SCHED_READY_END.size());
}

}  // namespace

std::optional<std::string> first_ready_prompt(const std::string& text) {
  auto b = sched_ready_block(text, 0);
  if (!b) return std::nullopt;
  // For "ab@@READY_PROMPT@@ x @@END_READY@@" the block spans 2 to 34, inner is 2 + 16 = 18 and the
  // length 34 - 13 - 18 = 3, which trims to "x".
  size_t inner = b->first + SCHED_READY_START.size();
  return trim(std::string_view(text).substr(inner, b->second - SCHED_READY_END.size() - inner));
}

std::string strip_ready_blocks(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (auto b = sched_ready_block(text, at)) {
    out.append(text, at, b->first - at);
    at = b->second;
  }
  // An unclosed start marker and the text after it are copied as they are.
  out.append(text, at, std::string::npos);
  return out;
}

void _arm_schedule_if_ready(long long card_id, long long sched_id, const std::string& result_text) {
  if (sched_id == 0) return;
  auto prompt = first_ready_prompt(result_text);
  if (!prompt || prompt->empty()) return;
  auto c = db();
  c.begin();
  int changed = c.run("UPDATE schedules SET prompt=?, ready=1 WHERE id=? AND ready=0", {*prompt, sched_id});
  if (changed > 0) {
    std::string shown = trim(strip_ready_blocks(result_text)) + "\n\n" + SCHED_ARMED_NOTE + "\n\n[저장된 최종 프롬프트]\n" + *prompt;
    c.run("UPDATE cards SET result=? WHERE id=?", {shown, card_id});
  }
  c.commit();
}

}  // namespace quillory
