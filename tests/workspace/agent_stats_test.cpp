// The office level from every token of the transcripts, and the delegation ranking of the last
// seven days with the agents' looks and origins, on real agent files and transcripts.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http_server.h"
#include "support/test_env.h"
#include "workspace/agent_stats.h"
#include "workspace/usage.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

TEST(OfficeLevel, Curve) {
  struct Case {
    int64_t xp, level, here, next;
    double pct;
  } cases[] = {
      {0, 0, 0, 1'500'000, 0.0},
      {-5, 0, 0, 1'500'000, 0.0},
      {1'499'999, 0, 0, 1'500'000, 100.0},
      {1'500'000, 1, 1'500'000, 6'000'000, 0.0},
      {3'750'000, 1, 1'500'000, 6'000'000, 50.0},
      {6'000'000, 2, 6'000'000, 13'500'000, 0.0},
      {37'500'000, 5, 37'500'000, 54'000'000, 0.0},
      {3'750'000'000, 50, 3'750'000'000, 3'901'500'000, 0.0},
      {14'999'999'999, 99, 14'701'500'000, 15'000'000'000, 100.0},
      {15'000'000'000, 100, 15'000'000'000, 15'000'000'000, 100.0},
      {99'000'000'000, 100, 15'000'000'000, 15'000'000'000, 100.0},
  };
  for (auto& c : cases) {
    json r = xp_to_level(c.xp);
    SCOPED_TRACE(c.xp);
    EXPECT_EQ(r["level"], c.level);
    EXPECT_EQ(r["xp"], std::max<int64_t>(c.xp, 0));
    EXPECT_EQ(r["xp_this_level"], c.here);
    EXPECT_EQ(r["xp_next_level"], c.next);
    EXPECT_DOUBLE_EQ(r["pct"].get<double>(), c.pct);
    EXPECT_EQ(r["unlocked_shapes"], json({"slime", "robot", "dog", "cat", "penguin"}));
  }
  EXPECT_DOUBLE_EQ(xp_to_level(2'000'000)["pct"].get<double>(), 11.1);  // 500,000 of 4,500,000
}

class Ranking : public ::testing::Test {
 protected:
  test::TestEnv env;
  void SetUp() override { reset_usage_cache(); }
  void TearDown() override { usage_archive_flush(); }
  fs::path projects() const { return env.home() / ".claude" / "projects"; }

  // One assistant line delegating to `agents` (one tool_use block each) `delta` days from today.
  static std::string delegation(int delta, const std::vector<std::string>& agents, const std::string& cwd,
                                const std::string& tool = "Task") {
    json content = json::array();
    for (auto& a : agents)
      content.push_back({{"type", "tool_use"}, {"id", "t"}, {"name", tool}, {"input", {{"subagent_type", a}, {"prompt", "p"}}}});
    json line = {{"type", "assistant"}, {"cwd", cwd}, {"message", {{"role", "assistant"}, {"content", content}}}};
    if (delta != INT32_MAX) line["timestamp"] = _kst_day_offset(delta) + "T03:00:00Z";
    return line.dump() + "\n";
  }
  const json* find(const json& list, const std::string& key) {
    for (auto& e : list)
      if (e["key"] == key) return &e;
    return nullptr;
  }
};

TEST_F(Ranking, WeekOfDelegationsWithOrigins) {
  fs::path agents = env.work() / ".claude" / "agents";
  put(agents / "analyst.md", "---\nname: analyst\nlabel: 분석가\ndeskcolor: \"#3ecf8e\"\nshape: cat\n---\nbody\n");
  put(agents / "writer.md", "---\nname: writer\ncolor: \"#f5b83d\"\n---\nbody\n");
  put(agents / "idle.md", "---\nname: idle\n---\nbody\n");
  fs::path other = env.root() / "elsewhere";
  put(other / ".claude" / "agents" / "outsider.md", "---\nname: outsider\nlabel: 외부\ndeskcolor: \"#123456\"\nshape: dog\n---\n");
  std::string wd = env.work().string();
  put(projects() / "p" / "a.jsonl",
      delegation(-1, {"Explore"}, wd) + delegation(-1, {"analyst", "analyst"}, wd) + delegation(-1, {"analyst"}, wd, "Agent") +
          delegation(-8, {"analyst", "writer", "gone"}, wd) + delegation(-7, {"outsider"}, other.string()) +
          delegation(INT32_MAX, {"Explore"}, wd) + delegation(0, {"outsider"}, "") +
          delegation(0, {"writer"}, wd, "Read"));
  json r = agent_stats();
  std::vector<std::string> keys;
  for (auto& e : r) keys.push_back(e["key"]);
  // analyst 3, then Explore and outsider with 2 each in the order first met, then the idle agents.
  EXPECT_EQ(keys, (std::vector<std::string>{"analyst", "Explore", "outsider", "idle", "writer"}));
  EXPECT_EQ(r[0], json({{"key", "analyst"}, {"name", "분석가"}, {"color", "#3ecf8e"}, {"shape", "cat"}, {"count", 3},
                        {"origin", "managed"}, {"rank", 1}}));
  EXPECT_EQ(r[1], json({{"key", "Explore"}, {"name", "Explore"}, {"color", "#8b949e"}, {"shape", "default"}, {"count", 2},
                        {"origin", "builtin"}, {"rank", 2}}));
  EXPECT_EQ(r[2], json({{"key", "outsider"}, {"name", "외부"}, {"color", "#123456"}, {"shape", "dog"}, {"count", 2},
                        {"origin", "external"}, {"rank", 3}}));
  EXPECT_EQ(r[3]["count"], 0);
  EXPECT_EQ(r[3]["origin"], "managed");
  EXPECT_EQ(r[3]["color"], "#8b949e");
  EXPECT_EQ(r[4]["color"], "#f5b83d");
  EXPECT_EQ(r[4]["rank"], 5);
  EXPECT_EQ(find(r, "gone"), nullptr);  // only before the window

  // The tally lives in the cache: a repeated ranking opens no file.
  uint64_t parsed = usage_files_parsed();
  EXPECT_EQ(agent_stats(), r);
  EXPECT_EQ(usage_files_parsed(), parsed);

  test::Api api;
  auto a = api.get("/api/agent/stats");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, r);
}

TEST_F(Ranking, ExperienceCountsEachResponseOnce) {
  auto line = [](const char* mid, int64_t in) {
    return json{{"type", "assistant"},
                {"timestamp", "2025-01-01T00:00:00Z"},
                {"requestId", "r"},
                {"message", {{"id", mid}, {"model", "opus"}, {"usage", {{"input_tokens", in}, {"cache_read_input_tokens", 250'000}}}}}}
               .dump() +
           "\n";
  };
  put(projects() / "p" / "a.jsonl", line("m1", 2'000'000) + line("m1", 2'000'000) + line("m2", 1'250'000));
  put(projects() / "p" / "b.jsonl", line("m2", 1'250'000));
  EXPECT_EQ(total_xp(), 3'750'000);
  test::Api api;
  auto r = api.get("/api/office/level");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["level"], 1);
  EXPECT_EQ(r.body["xp"], 3'750'000);
  EXPECT_DOUBLE_EQ(r.body["pct"].get<double>(), 50.0);
}

}  // namespace
