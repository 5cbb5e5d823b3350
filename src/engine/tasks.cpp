/*
 * Stores task categories and tasks in the board database and answers the page with JSON, either
 * rows, an ok record or an error record. Ids arrive as text and are parsed before the database is
 * opened, so a malformed one is refused without touching it. Creating or editing a task first
 * passes its category through _cat_resolve, which may call _cat_create, and only then opens a
 * connection for the task itself. Tasks point to categories and cards point to tasks by plain
 * number, with 0 meaning none. The timeline reads all three tables for a range of days ending with
 * today.
 */
#include "engine/tasks.h"

#include <cctype>
#include <optional>

#include "core/board_db.h"
#include "util/clock.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

const std::array<const char*, 8> CAT_PALETTE = {"#d97757", "#5b8def", "#3fb950", "#c678dd",
                                                 "#e3b341", "#2dd4bf", "#f472b6", "#f97316"};

namespace {

const json TASK_BAD_ID = {{"error", "bad id"}};
const json TASK_NOTHING = {{"error", "nothing to update"}};
const json TASK_OK = {{"ok", true}};

// True for an empty text too, so _cat_resolve tests for emptiness first. The cast matters because
// isdigit is undefined for negative char values, which the bytes of non-ASCII names can be.
bool cat_all_digits(const std::string& s) {
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Starting from an explicit array makes an empty result come out as [] and not null.
json task_rows(std::vector<json> rows) {
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

json _cat_list() {
  auto c = db();
  return task_rows(c.query("SELECT * FROM categories ORDER BY id"));
}

json _cat_create(const std::string& name_in, const std::string& color_in) {
  std::string name = trim(name_in);
  if (name.empty()) return {{"error", "name required"}};
  auto c = db();
  c.begin();
  // The lookup shares the transaction with the insert below. A match returns the stored row,
  // created_at included, and the requested colour is ignored.
  if (auto same = c.query_one("SELECT id, name, color, created_at FROM categories WHERE lower(name)=lower(?) "
                              "ORDER BY id LIMIT 1",
                              {name}))
    return *same;
  std::string color = color_in;
  if (!is_hex_color(color)) {
    long long n = row_int(*c.query_one("SELECT COUNT(*) AS n FROM categories"), "n");
    // Picked by the number of existing categories: the first gets entry 0, and with 9 present 9 %
    // 8 = 1 gives "#5b8def".
    color = CAT_PALETTE[static_cast<size_t>(n % 8)];
  }
  c.run("INSERT INTO categories (name, color, created_at) VALUES (?, ?, ?)", {name, color, now_seconds()});
  long long id = c.last_insert_id();
  c.commit();
  return {{"id", id}, {"name", name}, {"color", color}};
}

json _cat_edit(const std::string& id_text, const json& fields) {
  auto id = parse_int(id_text);
  if (!id) return TASK_BAD_ID;
  std::string name = trim(json_str(fields, "name"));
  std::string color = json_str(fields, "color");
  // A blank name or an invalid colour counts as not given, so the other field is still saved; the
  // edit is refused only when neither is usable.
  bool set_name = !name.empty(), set_color = is_hex_color(color);
  if (!set_name && !set_color) return TASK_NOTHING;
  auto c = db();
  c.begin();
  if (set_name) c.run("UPDATE categories SET name=? WHERE id=?", {name, *id});
  if (set_color) c.run("UPDATE categories SET color=? WHERE id=?", {color, *id});
  c.commit();
  return TASK_OK;
}

json _cat_delete(const std::string& id_text) {
  auto id = parse_int(id_text);
  if (!id) return TASK_BAD_ID;
  auto c = db();
  c.begin();
  // Only active tasks block the delete; archived ones are not counted and keep their category_id.
  long long n = row_int(
      *c.query_one("SELECT COUNT(*) AS n FROM tasks WHERE category_id=? AND status='active'", {*id}), "n");
  if (n > 0) return {{"error", "not empty"}, {"count", n}};
  c.run("DELETE FROM categories WHERE id=?", {*id});
  c.commit();
  return TASK_OK;
}

long long _cat_resolve(const json& value) {
  if (value.is_string()) {
    std::string t = trim(value.get<std::string>());
    // "Work" is found or made as a name, while "12" is left to json_int as an id. "-5" counts as a
    // name, since the minus sign is not a digit.
    if (!t.empty() && !cat_all_digits(t)) {
      json cat = _cat_create(t, "");
      auto id = cat.contains("id") ? json_int(cat["id"]) : std::nullopt;
      return id ? *id : 0;
    }
  }
  auto v = json_int(value);
  return v ? *v : 0;
}

json _task_list(bool include_archived) {
  // Archived cards are left out of card_count; a card whose archived column is NULL counts as not
  // archived.
  std::string sql =
      "SELECT t.*, (SELECT COUNT(*) FROM cards c WHERE c.task_id=t.id AND COALESCE(c.archived,0)=0) "
      "AS card_count FROM tasks t";
  if (!include_archived) sql += " WHERE t.status='active'";
  sql += " ORDER BY t.updated_at DESC, t.id DESC";
  auto c = db();
  return task_rows(c.query(sql));
}

namespace {
// Gives null for a missing key, because operator[] on a const json must not be used with a key
// that is absent.
json task_field(const json& fields, const char* key) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(key);
  return it == fields.end() ? json() : *it;
}
bool task_has_field(const json& fields, const char* key) { return fields.is_object() && fields.contains(key); }
}  // namespace

json _task_create(const json& fields) {
  std::string title = trim(json_str(fields, "title"));
  if (title.empty()) return {{"error", "title required"}};
  std::string detail = json_str(fields, "detail");
  // The category is found or made in its own step, before the task is written.
  long long cat = _cat_resolve(task_field(fields, "category_id"));
  double now = now_seconds();
  auto c = db();
  c.run("INSERT INTO tasks (title, detail, category_id, status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'active', ?, ?)",
        {title, detail, cat, now, now});
  return {{"id", c.last_insert_id()}, {"category_id", cat}};
}

json _task_edit(const std::string& id_text, const json& fields) {
  auto id = parse_int(id_text);
  if (!id) return TASK_BAD_ID;
  std::string title = trim(json_str(fields, "title"));
  // A blank title is ignored, whereas an empty detail is written and clears the old text.
  bool set_title = task_has_field(fields, "title") && !title.empty();
  bool set_detail = task_has_field(fields, "detail");
  bool set_cat = task_has_field(fields, "category_id");
  if (!set_title && !set_detail && !set_cat) return TASK_NOTHING;
  // Resolved before db() is called, since _cat_create opens its own connection and transaction. A
  // category made here therefore stays even if the task update fails.
  long long cat = set_cat ? _cat_resolve(fields["category_id"]) : 0;
  auto c = db();
  c.begin();
  if (set_title) c.run("UPDATE tasks SET title=? WHERE id=?", {title, *id});
  if (set_detail) c.run("UPDATE tasks SET detail=? WHERE id=?", {json_str(fields, "detail"), *id});
  if (set_cat) c.run("UPDATE tasks SET category_id=? WHERE id=?", {cat, *id});
  // Any accepted edit, even of the category alone, moves the task to the top of _task_list.
  c.run("UPDATE tasks SET updated_at=? WHERE id=?", {now_seconds(), *id});
  c.commit();
  return TASK_OK;
}

json _task_set_status(const std::string& id_text, const std::string& status) {
  auto id = parse_int(id_text);
  if (!id) return TASK_BAD_ID;
  auto c = db();
  // The status is stored as given; any value other than 'active' hides the task from the default
  // list.
  c.run("UPDATE tasks SET status=?, updated_at=? WHERE id=?", {status, now_seconds(), *id});
  return TASK_OK;
}

json _task_delete(const std::string& id_text) {
  auto id = parse_int(id_text);
  if (!id) return TASK_BAD_ID;
  auto c = db();
  c.begin();
  c.run("DELETE FROM tasks WHERE id=?", {*id});
  // Cards set to 0 also drop out of _timeline, which takes only task_id>0.
  c.run("UPDATE cards SET task_id=0 WHERE task_id=?", {*id});
  c.commit();
  return TASK_OK;
}

json _timeline(const std::string& days_text, double now) {
  long long days = parse_int(days_text).value_or(7);
  days = std::max(1LL, std::min(120LL, days));
  // The range ends at the coming midnight, so today counts as a whole day: 7 covers today and the
  // six days before it, and 1 covers today alone.
  double end = local_midnight(now) + 86400;
  double start = end - static_cast<double>(days) * 86400;
  json out;
  {
    auto c = db();
    out["categories"] = task_rows(c.query("SELECT * FROM categories ORDER BY id"));
    out["tasks"] = task_rows(c.query("SELECT * FROM tasks ORDER BY id"));
    // A card that never started is placed by its creation time. Archived cards are included, as
    // nothing here filters them out.
    out["cards"] = task_rows(
        c.query("SELECT id, title, task_id, status, started_at, finished_at, created_at, workdir FROM cards "
                "WHERE task_id>0 AND COALESCE(started_at, created_at)>=? ORDER BY id",
                {start}));
  }
  out["start"] = start;
  out["end"] = end;
  out["since"] = start;
  out["now"] = now;
  out["days"] = days;
  return out;
}

}  // namespace quillory
