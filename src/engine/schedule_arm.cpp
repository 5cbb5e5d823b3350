#include "engine/schedule_arm.h"

namespace quillory {

// Schedules are not built yet; a card of a schedule simply finishes.
void arm_schedule_from_reply(long long, const std::string&) {}

}  // namespace quillory
