#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "util/json.h"

namespace quillory {

// Board operations on the cards of the current working folder. Each is one step under the
// database lock; they answer small records and never throw for an unknown card.

// Card intake from a request body: {"id": n}, or {"error": "prompt required"} with nothing stored.
json create_card(const json& body);
// The board: cards of WORKDIR that are not archived, newest first, every column as a key.
json list_cards();
// The same, serialised; the page polls it. The text is built once per version of the
// board (and working folder) and shared by every caller; `gen` is different for every
// different text this process has built.
struct CardListText {
  std::shared_ptr<const std::string> text;
  uint64_t gen = 0;
};
CardListText list_cards_cached();
std::shared_ptr<const std::string> list_cards_shared();
std::string list_cards_text();
// One card of WORKDIR, or {} when there is none.
json get_card(long long id);

// Between `todo` and `backlog` only.
bool move_card(long long id, const std::string& status);
// A running card goes to review and its process group is killed.
json stop_card(long long id);
// Any card becomes done; a running one's process group is killed.
bool force_done(long long id);
// {"ok": true, "depends_on": dep}; a card never depends on itself.
json set_depends(long long id, const json& dep);
// Attaches a card of WORKDIR to a task (0 detaches it).
json attach_task(long long id, const json& task_id);
// A done card leaves the board: archived when a schedule or task still refers to it, else deleted.
json remove_card(long long id);
// Deletes a card of WORKDIR in any status.
json purge_card(long long id);
// Empties the Done column and hides the sessions the session list shows.
json clear_done();

}  // namespace quillory
