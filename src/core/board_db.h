#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/sqlite.h"

namespace quillory {

// `_db_lock` serialises every database operation of the program; it is never held while a
// CLI process runs, and never together with the live lock.
std::mutex& _db_lock();

namespace detail {
struct DbLockHolder {
  std::unique_lock<std::mutex> lock{_db_lock()};
};
}  // namespace detail

// A fresh connection to the board database, held under `_db_lock` for its lifetime
// (the lock is taken first, so even opening the file is serialised).
class LockedDb : private detail::DbLockHolder, public Db {
 public:
  LockedDb();
  // A connection that changed rows bumps the board version before it lets the lock go.
  ~LockedDb();
};

// Counts the connections that changed rows of the board database, from 1 at start. Read
// under `_db_lock` it matches what the same connection reads; read without it, every write
// whose connection was released before is counted.
uint64_t board_version();

// Opens a connection for one operation: `auto c = db(); c.query(...)`.
LockedDb db();
// How long a statement waits for a lock another program holds on the file before it fails
// as busy (15 s by default, so a few seconds of lock never reach the user).
void set_db_busy_timeout_ms(int ms);

// The text of a card whose run the program ended: the start-up repair after a crash, and
// the shutdown.
extern const char* const INTERRUPTED_RESULT;

// Wakes the worker loop: called whenever a card becomes `todo`.
void notify_todo();
// Waits until notify_todo() or the timeout; used by the worker loop.
void wait_for_todo(double timeout_s);

// Creates and migrates the schema and repairs the board; called once at start.
void init_db();

// Ends a run: only a card still `running` is changed; then a pending message hands off.
// A busy database is waited out: the write is tried again, with a growing pause, until it
// succeeds, so no card stays `running` without a run.
void _finish(long long card_id, const std::string& status, const std::string& result = "",
             double cost = 0, const std::string& session_id = "", const std::string& question = "");

// Called after a run's end was written, outside the database lock, with the card's status as
// it was left ("todo" when a queued message took it straight back); not called when the card
// was no longer running. The engine tells the user through it; set once at start-up.
void on_card_finished(std::function<void(long long card_id, const std::string& status)> fn);

// Shutdown: every running card ends as interrupted before its run is killed, so the run's
// own end finds it no longer running. Returns the number of cards.
int interrupt_running_cards();

}  // namespace quillory
