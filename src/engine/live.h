#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/process.h"

namespace quillory {

// In-memory picture of what each running card (and the chat, key "chat") is doing.
// Everything here is guarded by `_live_lock`, which is never held with `_db_lock`.
std::mutex& _live_lock();

// Keys are card ids in decimal, or "chat".
std::string live_key(long long card_id);

std::string _tool_target(const std::string& tool, const json& input);
void _set_live(const std::string& key, const std::string& agent, const std::string& tool,
               const std::string& target);
void _set_goal_live(const std::string& key, const std::string& cond, std::optional<int> turns = std::nullopt,
                    std::optional<std::string> reason = std::nullopt);
// A Task/Agent call with a sub-agent: DELEGATE, DELEGATED and, in the background, BG_DELEGATE.
void note_delegation(const std::string& key, const std::string& agent, bool background);
void _clear_live(const std::string& key);
void set_chat_active(bool on);

// RUNNING_PROCS: the CLI process of each running card.
void register_proc(long long card_id, std::shared_ptr<Process> proc);
std::shared_ptr<Process> running_proc(long long card_id);
// Kills the card's process group, when it has a process. Returns whether it had one.
bool kill_card_proc(long long card_id);

// At exit: ends every card run's process group, so no CLI outlives the server.
void kill_all_procs();

struct DelegationState {
  bool has_bg = false;
  std::vector<std::string> delegated;
};
DelegationState delegation_state(const std::string& key);

// The answer of GET /api/events.
json events_snapshot();
// The same, serialised and shared by every poll until a record, an idle second, a process
// exit or a waiting note changes; `gen` is different for every different text.
struct EventsText {
  std::shared_ptr<const std::string> text;
  uint64_t gen = 0;
};
EventsText events_cached();

// One output line of the chat's run: its session id joins the chat sessions, its tool calls
// update the live entry "chat".
void _chat_capture(const std::string& line);

// Rounds to the nearest integer, a half to the even neighbour (2.5 gives 2).
long long round_half_even(double v);

// Test support: forget every record; move a key's last tool call back in time.
void reset_live_for_tests();
void set_live_ts_for_tests(const std::string& key, double ts);

}  // namespace quillory
