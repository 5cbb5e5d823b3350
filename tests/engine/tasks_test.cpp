// Tasks, categories and the timeline on a real board database.
#include <gtest/gtest.h>

#include <ctime>

#include "core/board_db.h"
#include "engine/tasks.h"
#include "support/test_env.h"
#include "util/clock.h"

namespace quillory {
namespace tasks_t {

class TasksTest : public ::testing::Test {
 protected:
  test::TestEnv env;
  long long task(const json& fields) {
    json r = _task_create(fields);
    EXPECT_TRUE(r.contains("id")) << r.dump();
    return r.value("id", 0LL);
  }
  json task_row(long long id) {
    auto c = db();
    auto r = c.query_one("SELECT * FROM tasks WHERE id=?", {id});
    return r ? *r : json();
  }
  std::vector<long long> ids_of(const json& list) {
    std::vector<long long> out;
    for (auto& t : list) out.push_back(t["id"]);
    return out;
  }
  std::string s(long long id) { return std::to_string(id); }
};

TEST_F(TasksTest, CategoriesNamesAndColours) {
  json a = _cat_create("  Work ", "");
  EXPECT_EQ(a["name"], "Work");
  EXPECT_EQ(a["color"], CAT_PALETTE[0]);
  json same = _cat_create("wORK", "#000000");
  EXPECT_EQ(same["id"], a["id"]) << "the same name in another letter case is the same category";
  EXPECT_EQ(same["color"], CAT_PALETTE[0]);
  EXPECT_TRUE(same.contains("created_at"));
  struct Case {
    const char* color;
    std::string want;
  };
  // The second to eighth categories: a valid colour is kept, anything else is the palette's.
  const Case cases[] = {{"#AbCdEf", "#AbCdEf"}, {"red", CAT_PALETTE[2]}, {"#12345", CAT_PALETTE[3]},
                        {"#1234567", CAT_PALETTE[4]}, {"#12345g", CAT_PALETTE[5]}, {"123456#", CAT_PALETTE[6]},
                        {"", CAT_PALETTE[7]}};
  int n = 1;
  for (auto& c : cases) {
    json r = _cat_create("c" + std::to_string(n++), c.color);
    EXPECT_EQ(r["color"], c.want) << c.color;
  }
  EXPECT_EQ(_cat_create("ninth", "")["color"], CAT_PALETTE[0]) << "the ninth wraps to the first colour";
  EXPECT_EQ(_cat_create("   ", ""), json({{"error", "name required"}}));
  json list = _cat_list();
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]["id"], a["id"]);
  EXPECT_LT(list[0]["id"].get<long long>(), list[8]["id"].get<long long>());
}

TEST_F(TasksTest, CategoryEditAndRefusals) {
  long long id = _cat_create("a", "#111111")["id"];
  struct Case {
    const char* name;
    std::string id;
    json fields;
    json want;
    const char* name_after;
    const char* color_after;
  };
  const json ok = {{"ok", true}};
  const std::vector<Case> cases = {
      {"bad id", "x", {{"name", "b"}}, {{"error", "bad id"}}, "a", "#111111"},
      {"blank name, bad colour", s(id), {{"name", "  "}, {"color", "blue"}}, {{"error", "nothing to update"}}, "a",
       "#111111"},
      {"nothing given", s(id), json::object(), {{"error", "nothing to update"}}, "a", "#111111"},
      {"name only", s(id), {{"name", " b "}, {"color", "nope"}}, ok, "b", "#111111"},
      {"colour only", s(id), {{"color", "#222222"}}, ok, "b", "#222222"},
      {"an unknown id is not checked", "424242", {{"name", "z"}}, ok, "b", "#222222"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_cat_edit(c.id, c.fields), c.want);
    json row = _cat_list()[0];
    EXPECT_EQ(row["name"], c.name_after);
    EXPECT_EQ(row["color"], c.color_after);
  }
}

TEST_F(TasksTest, DeletingACategoryWithActiveTasks) {
  long long cat = _cat_create("busy", "")["id"];
  long long t = task({{"title", "일"}, {"category_id", cat}});
  EXPECT_EQ(_cat_delete(s(cat)), json({{"error", "not empty"}, {"count", 1}}));
  EXPECT_EQ(_cat_list().size(), 1u);
  EXPECT_EQ(_task_set_status(s(t), "archived"), json({{"ok", true}}));
  EXPECT_EQ(_cat_delete(s(cat)), json({{"ok", true}}));
  EXPECT_TRUE(_cat_list().empty());
  EXPECT_EQ(task_row(t)["category_id"], cat) << "the archived task keeps its dangling category";
  EXPECT_EQ(_cat_delete("abc"), json({{"error", "bad id"}}));
  EXPECT_EQ(_cat_delete("424242"), json({{"ok", true}}));
}

TEST_F(TasksTest, CategoryResolve) {
  long long three = 0;
  for (int i = 0; i < 3; ++i) three = _cat_create("k" + std::to_string(i), "")["id"];
  struct Case {
    const char* name;
    json value;
    long long want;  // -1: a new category
  };
  const std::vector<Case> cases = {
      {"id as text", "3", 3},
      {"id with spaces", " 3 ", 3},
      {"id as number", three, three},
      {"id not checked", "99", 99},
      {"existing name", "K1", three - 1},
      {"null", nullptr, 0},
      {"blank", "  ", 0},
      {"float text", "1.5", -1},
      {"object", json::object(), 0},
      {"new name", " 새 분류 ", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = _cat_list().size();
    long long got = _cat_resolve(c.value);
    if (c.want == -1) {
      EXPECT_EQ(_cat_list().size(), before + 1);
      EXPECT_EQ(got, _cat_list().back()["id"]);
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(_cat_list().size(), before);
    }
  }
  EXPECT_EQ(_cat_list().back()["name"], "새 분류");
}

TEST_F(TasksTest, TaskCreatedUnderANewOrAGivenCategory) {
  json r = _task_create({{"title", " 분기 보고 "}, {"detail", "@a 자세히"}, {"category_id", "보고서"}});
  ASSERT_TRUE(r.contains("id"));
  json cats = _cat_list();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0]["name"], "보고서");
  EXPECT_EQ(r["category_id"], cats[0]["id"]);
  json row = task_row(r["id"]);
  EXPECT_EQ(row["title"], "분기 보고");
  EXPECT_EQ(row["detail"], "@a 자세히");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["created_at"], row["updated_at"]);
  json given = _task_create({{"title", "t"}, {"category_id", "3"}});
  EXPECT_EQ(given["category_id"], 3);
  EXPECT_EQ(_cat_list().size(), 1u) << "an id is not checked";
  json none = _task_create({{"title", "t"}});
  EXPECT_EQ(none["category_id"], 0);
  EXPECT_EQ(task_row(none["id"])["detail"], "");
  EXPECT_EQ(_task_create({{"title", "  "}}), json({{"error", "title required"}}));
  EXPECT_EQ(_task_create(json::array()), json({{"error", "title required"}}));
}

TEST_F(TasksTest, TaskEditChangesOnlyWhatIsGiven) {
  long long id = task({{"title", "원래"}, {"detail", "d"}, {"category_id", 2}});
  {
    auto c = db();
    c.run("UPDATE tasks SET updated_at=1 WHERE id=?", {id});
  }
  struct Case {
    const char* name;
    json fields;
    json want;
    json row;  // columns after
  };
  const json ok = {{"ok", true}};
  const std::vector<Case> cases = {
      {"nothing", json::object(), {{"error", "nothing to update"}}, {{"title", "원래"}, {"updated_at", 1.0}}},
      {"blank title only", {{"title", " "}}, {{"error", "nothing to update"}}, {{"title", "원래"}}},
      {"title", {{"title", " 새 "}}, ok, {{"title", "새"}, {"detail", "d"}, {"category_id", 2}}},
      {"detail null", {{"detail", nullptr}}, ok, {{"detail", ""}, {"title", "새"}}},
      {"category by name", {{"category_id", "분류"}}, ok, {{"category_id", 1}}},
      {"category cleared", {{"category_id", 0}}, ok, {{"category_id", 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_task_edit(s(id), c.fields), c.want);
    json row = task_row(id);
    for (auto& [k, v] : c.row.items()) EXPECT_EQ(row[k], v) << k;
    if (c.want == ok) {
      EXPECT_GT(row_real(row, "updated_at"), 1.0);
    }
  }
  EXPECT_EQ(_task_edit("x", {{"title", "y"}}), json({{"error", "bad id"}}));
  EXPECT_EQ(_task_set_status("x", "archived"), json({{"error", "bad id"}}));
  EXPECT_EQ(_task_delete("x"), json({{"error", "bad id"}}));
}

TEST_F(TasksTest, ListOrderCountsAndCompletion) {
  long long a = task({{"title", "a"}});
  long long b = task({{"title", "b"}});
  long long c = task({{"title", "c"}});
  std::string other = (env.root() / "other").string();
  {
    auto db_ = db();
    db_.run("UPDATE tasks SET updated_at=10 WHERE id IN (?, ?)", {a, b});
    db_.run("UPDATE tasks SET updated_at=5 WHERE id=?", {c});
  }
  env.add_card({{"task_id", a}});
  env.add_card({{"task_id", a}, {"workdir", other}});
  env.add_card({{"task_id", a}, {"archived", 1}});
  json list = _task_list(false);
  EXPECT_EQ(ids_of(list), (std::vector<long long>{b, a, c})) << "updated_at, then id, descending";
  EXPECT_EQ(list[1]["card_count"], 2) << "non-archived cards of every folder";
  EXPECT_EQ(list[0]["card_count"], 0);
  ASSERT_EQ(_task_set_status(s(b), "archived"), json({{"ok", true}}));
  EXPECT_EQ(ids_of(_task_list(false)), (std::vector<long long>{a, c}));
  EXPECT_EQ(ids_of(_task_list(true)), (std::vector<long long>{b, a, c})) << "completing moves it up";
  json tl = _timeline("7", now_seconds());
  EXPECT_EQ(tl["tasks"].size(), 3u) << "the timeline shows completed tasks";
  ASSERT_EQ(_task_set_status(s(b), "active"), json({{"ok", true}}));
  EXPECT_EQ(_task_list(false).size(), 3u);
}

TEST_F(TasksTest, DeletingATaskDetachesItsCards) {
  long long t = task({{"title", "지울 일"}});
  std::string other = (env.root() / "other").string();
  long long here = env.add_card({{"task_id", t}, {"status", "done"}});
  long long there = env.add_card({{"task_id", t}, {"workdir", other}});
  long long unrelated = env.add_card({{"task_id", t + 1}});
  EXPECT_EQ(_task_delete(s(t)), json({{"ok", true}}));
  EXPECT_TRUE(task_row(t).is_null());
  EXPECT_EQ(env.card(here)["task_id"], 0);
  EXPECT_EQ(env.card(here)["status"], "done") << "the card stays on its board";
  EXPECT_EQ(env.card(there)["task_id"], 0);
  EXPECT_EQ(env.card(unrelated)["task_id"], t + 1);
  EXPECT_EQ(_task_delete("424242"), json({{"ok", true}}));
}

TEST_F(TasksTest, TimelineWindowAndCards) {
  double now = now_seconds();
  double midnight = local_midnight(now);
  struct Case {
    const char* days;
    long long want;
  };
  const Case cases[] = {{"7", 7}, {"0", 1}, {"-3", 1}, {"500", 120}, {"120", 120}, {"abc", 7}, {"", 7}, {"2.5", 7}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.days);
    json tl = _timeline(c.days, now);
    EXPECT_EQ(tl["days"], c.want);
    EXPECT_EQ(tl["end"], midnight + 86400);
    EXPECT_EQ(tl["start"], midnight + 86400 - c.want * 86400.0);
    EXPECT_EQ(tl["since"], tl["start"]);
    EXPECT_EQ(tl["now"], now);
  }
  long long t = task({{"title", "일"}});
  std::string other = (env.root() / "other").string();
  double start = midnight;  // days 1: today only
  long long started_today = env.add_card({{"task_id", t}, {"created_at", start - 2 * 86400}, {"started_at", start + 1}});
  long long created_earlier = env.add_card({{"task_id", t}, {"created_at", start - 2 * 86400}});
  long long created_today = env.add_card({{"task_id", t}, {"created_at", start}, {"workdir", other}, {"archived", 1}});
  long long started_earlier = env.add_card({{"task_id", t}, {"created_at", start + 5}, {"started_at", start - 1}});
  env.add_card({{"created_at", start + 10}});  // no task
  json tl = _timeline("1", now);
  std::vector<long long> got;
  for (auto& c : tl["cards"]) got.push_back(c["id"]);
  EXPECT_EQ(got, (std::vector<long long>{started_today, created_today}));
  (void)created_earlier;
  (void)started_earlier;
  json card = tl["cards"][0];
  for (const char* k : {"id", "title", "task_id", "status", "started_at", "finished_at", "created_at", "workdir"})
    EXPECT_TRUE(card.contains(k)) << k;
  EXPECT_EQ(card.size(), 8u);
  EXPECT_EQ(tl["cards"][1]["workdir"], other);
  json three = _timeline("3", now);
  EXPECT_EQ(three["cards"].size(), 4u);
}

TEST(LocalMidnight, InZonesWithDaylightSaving) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"America/New_York", "Asia/Seoul"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::tm tm{};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 15;
    tm.tm_isdst = -1;
    double afternoon = static_cast<double>(mktime(&tm));
    tm = {};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_isdst = -1;
    EXPECT_EQ(local_midnight(afternoon), static_cast<double>(mktime(&tm))) << zone;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace tasks_t
}  // namespace quillory
