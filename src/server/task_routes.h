#pragma once
#include "server/http.h"

namespace quillory {

void route_list_categories(Ctx& ctx);   // GET /api/categories
void route_create_category(Ctx& ctx);   // POST /api/categories
void route_edit_category(Ctx& ctx);     // POST /api/categories/{id}/edit
void route_delete_category(Ctx& ctx);   // POST /api/categories/{id}/delete
void route_list_tasks(Ctx& ctx);        // GET /api/tasks
void route_create_task(Ctx& ctx);       // POST /api/tasks
void route_edit_task(Ctx& ctx);         // POST /api/tasks/{id}/edit
void route_complete_task(Ctx& ctx);     // POST /api/tasks/{id}/complete
void route_reopen_task(Ctx& ctx);       // POST /api/tasks/{id}/reopen
void route_delete_task(Ctx& ctx);       // POST /api/tasks/{id}/delete
void route_timeline(Ctx& ctx);          // GET /api/timeline

}  // namespace quillory
