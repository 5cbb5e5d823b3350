#pragma once
#include <sys/types.h>

#include <string>

namespace quillory {

// While a card's CLI runs, its process group has a record in DATA_DIR/runs: a crash of the
// program (kill -9) leaves the groups running in sessions of their own, and the next start
// must end them before it marks their cards as interrupted.
std::string runs_dir();
// Writes the record of a run whose group leader is `pid` (mode 0600).
void record_run(long long card_id, pid_t pid);
// Drops it once the run's group has been killed.
void forget_run(pid_t pid);

// Start-up repair: for each record whose server is gone, ends the recorded group when its
// leader is still the recorded process (pid and start time), or when the leader is gone but
// members of its group started after it remain; then drops the record. Records of a server
// that still runs are left alone. Returns the number of groups ended.
int end_orphan_runs();

}  // namespace quillory
