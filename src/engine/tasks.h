#pragma once
#include <array>
#include <string>

#include "util/json.h"

namespace quillory {

// Tasks and categories are global: shared by every working folder, unlike cards. Every
// operation is one step under the database lock; refusals come back as {"error": ...}
// records, ids that do not exist change nothing and still answer {"ok": true}.

// Colours given to new categories without a valid colour, in this order.
extern const std::array<const char*, 8> CAT_PALETTE;

json _cat_list();
// The existing category of the same name (compared in the database's lower-case form) is
// answered as it is instead of making a second one.
json _cat_create(const std::string& name, const std::string& color);
// `id` is the text of the path; `fields` may hold `name` and `color`.
json _cat_edit(const std::string& id, const json& fields);
json _cat_delete(const std::string& id);
// A category as the page names it: a name (found or made) or an id; 0 when neither.
long long _cat_resolve(const json& value);

json _task_list(bool include_archived);
json _task_create(const json& fields);
json _task_edit(const std::string& id, const json& fields);
json _task_set_status(const std::string& id, const std::string& status);
// Deletes the task; its cards stay on their boards, detached.
json _task_delete(const std::string& id);

// Categories, tasks and the task cards of every working folder that started (or, never
// started, were made) in the last `days` local days; `days` is query text, "7" when it is
// not a number, limited to 1..120. `now` is the current time.
json _timeline(const std::string& days, double now);

}  // namespace quillory
