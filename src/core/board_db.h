#pragma once
#include <cstdint>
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

// Wakes the worker loop: called whenever a card becomes `todo`.
void notify_todo();
// Waits until notify_todo() or the timeout; used by the worker loop.
void wait_for_todo(double timeout_s);

// Creates and migrates the schema and repairs the board; called once at start.
void init_db();

// Ends a run: only a card still `running` is changed; then a pending message hands off.
void _finish(long long card_id, const std::string& status, const std::string& result = "",
             double cost = 0, const std::string& session_id = "", const std::string& question = "");

}  // namespace quillory
