// Polling with a deadline, and whether processes are still there.
#pragma once
#include <functional>
#include <string>

namespace quillory::test {

// Polls `cond` until it holds or `seconds` pass; the last look comes after the deadline.
bool wait_until(const std::function<bool()>& cond, double seconds = 10);

// State letter of a process from /proc ("R", "S", "Z"...), "" when there is none; `pgrp`
// receives its process group.
std::string proc_state(long long pid, long long* pgrp = nullptr);

// A zombie counts as gone: it has ended and only waits to be reaped by its parent.
bool pid_alive(long long pid);

// Live (non-zombie) processes of a process group.
int group_alive(long long pgid);

}  // namespace quillory::test
