#pragma once
#include <functional>
#include <vector>

namespace quillory {

// One pass of the worker loop: picks the `todo` cards that may start now, marks them
// `running` in one locked step and returns their ids.
std::vector<long long> pick_cards();

// Runs for the life of the process: picks cards, starts one runner thread per card, and
// sleeps until a card becomes `todo` or 1.5 seconds pass.
void worker_loop();
// Starts worker_loop on a background thread.
void start_worker();
// Tests and benchmarks: stop the loop after its current pass (runner threads finish on their own).
void stop_worker();
// Waits until every runner thread has ended; false when the timeout passed first.
bool wait_for_runners(double timeout_s);
// Replaces run_card for the runner threads (tests); nullptr restores it.
void set_card_runner(std::function<void(long long)> runner);

}  // namespace quillory
