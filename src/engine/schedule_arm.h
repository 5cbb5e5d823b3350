#pragma once
#include <string>

namespace quillory {

// Arms schedule `sched_id` from a finished reply that holds a ready prompt.
void arm_schedule_from_reply(long long sched_id, const std::string& reply);

}  // namespace quillory
