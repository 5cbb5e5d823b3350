// Usage accounting on real transcript files below a test home: days in UTC+9, prices,
// de-duplication of model responses, the report, the heat map, the pace, the cache, the
// archive in the board database, and a cross-check of GET /api/usage against an independent
// reference sum over a generated corpus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>

#include "support/http_server.h"
#include "core/board_db.h"
#include "support/test_env.h"
#include "workspace/usage.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

// Writes transcript lines to disk and checks what the usage reports make of them. Tests describe
// responses as Resp values, turn them into JSON lines with assistant_line and user_line, and store
// them under .claude/projects, where the reports find them. The in-memory cache and the archive
// rows in the board database both outlast a single report, so the fixture resets the cache before
// each test and flushes the archive writer after it. Tests that delete transcripts to read the
// archive must flush, then reset, before asking again. The last two tests go through the HTTP
// routes instead of calling the functions.
struct Resp {
  std::string ts, model = "claude-sonnet-4-5";
  // Tests fill this struct by position, so the order of its fields is fixed. cr and cw become the
  // cache read and cache creation counts.
  int64_t in = 0, out = 0, cr = 0, cw = 0;
  std::string msg_id, req_id;
  bool side = false;
  int tools = 0;
};

std::string assistant_line(const Resp& r) {
  json msg = {{"model", r.model},
              {"role", "assistant"},
              {"usage",
               {{"input_tokens", r.in}, {"output_tokens", r.out}, {"cache_read_input_tokens", r.cr},
                {"cache_creation_input_tokens", r.cw}}}};
  json content = json::array({{{"type", "text"}, {"text", "ok"}}});
  // Each tool_use block is one call in the report's tool_calls.
  for (int i = 0; i < r.tools; ++i) content.push_back({{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}, {"input", json::object()}});
  msg["content"] = content;
  // An empty id leaves the key out instead of writing "", because the de-duplication cases need
  // lines that lack an id.
  if (!r.msg_id.empty()) msg["id"] = r.msg_id;
  json line = {{"type", "assistant"}, {"isSidechain", r.side}, {"timestamp", r.ts}, {"message", msg}};
  if (!r.req_id.empty()) line["requestId"] = r.req_id;
  return line.dump() + "\n";
}

// Such a line carries no usage: it adds a message and its day to a report, but no tokens.
std::string user_line(const std::string& ts, const std::string& text = "hi") {
  return json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// A day `delta` days from today (UTC+9) at 03:00 UTC, which is noon there.
std::string stamp(int delta) { return _kst_day_offset(delta) + "T03:00:00.000Z"; }

class Usage : public ::testing::Test {
 protected:
  test::TestEnv env;
  // The cache belongs to the process, not to the fixture, and could carry files of an earlier test
  // into this one.
  void SetUp() override { reset_usage_cache(); }
  // The archive writer is done before the test home goes.
  void TearDown() override { usage_archive_flush(); }
  fs::path projects() const { return env.home() / ".claude" / "projects"; }
  // The folder becomes the project's name in the report and the file name without its extension
  // becomes the session id.
  fs::path file(const std::string& project, const std::string& sid) const { return projects() / project / (sid + ".jsonl"); }
  // The bounds take in every four-digit year.
  json all() { return aggregate_usage("0000-01-01", "9999-12-31"); }
  void forget_archive() {
    // Pending rows are written out first; a write that finished after the deletes would bring rows
    // back.
    usage_archive_flush();
    {
      auto c = db();
      c.run("DELETE FROM usage_archive");
      c.run("DELETE FROM usage_lines");
    }
    // With the rows gone, dropping the memory as well makes the next report start from the files
    // alone.
    reset_usage_cache();
  }
  static const json* model_row(const json& report, const std::string& key) {
    for (auto& r : report["by_model"])
      if (r["model"] == key) return &r;
    return nullptr;
  }
};

// Nine hours are added before the date is cut off, so 15:00 UTC is where a new day begins:
// 14:59:59.999 is still the 8th, 15:00 is the 9th. The shift carries over month ends, 29 February
// and New Year. Text that is not a full valid timestamp, such as month 13 or a time without
// seconds, gives its first ten characters unshifted.
TEST_F(Usage, DaysInUtcPlusNine) {
  struct Case {
    const char* ts;
    const char* day;
  } cases[] = {
      {"2026-06-08T20:30:00Z", "2026-06-09"},
      {"2026-06-08T14:59:59.999Z", "2026-06-08"},
      {"2026-06-08T15:00:00.000Z", "2026-06-09"},
      {"2026-02-28T23:00:00Z", "2026-03-01"},
      {"2024-02-28T15:00:00Z", "2024-02-29"},
      {"2026-12-31T15:00:00Z", "2027-01-01"},
      {"2026-06-08T06:01:22", "2026-06-08"},
      {"2026-13-01T00:00:00Z", "2026-13-01"},
      {"2026-06-08 20:30:00Z", "2026-06-08"},
      {"2026-06-08T20:30", "2026-06-08"},
      {"yesterday", "yesterday"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(_kst_day(c.ts), c.day) << c.ts;
}

TEST_F(Usage, ModelKeysAndPrices) {
  // The four amounts are input, output, cache read and cache creation tokens, priced per million:
  // a million opus input tokens cost 15.
  EXPECT_DOUBLE_EQ(_cost(_model_key("claude-opus-4-1"), {1'000'000, 0, 0, 0}), 15.0);
  // An unknown model is not free: it falls back to a default price, here 15 per million output
  // tokens.
  EXPECT_DOUBLE_EQ(_cost(_model_key("gpt-something"), {0, 1'000'000, 0, 0}), 15.0);
  // When a name holds two known words, sonnet wins over haiku although haiku stands first.
  EXPECT_EQ(_model_key("my-haiku-sonnet"), "sonnet");
  EXPECT_EQ(_model_key("Claude-OPUS"), "opus");
  EXPECT_EQ(_model_key(""), "other");
  EXPECT_DOUBLE_EQ(_cost("haiku", {1'000'000, 1'000'000, 1'000'000, 1'000'000}), 0.8 + 4.0 + 0.08 + 1.0);
  EXPECT_DOUBLE_EQ(_cost("nonsense", {0, 0, 1'000'000, 1'000'000}), 0.3 + 3.75);
}

TEST_F(Usage, ReportOfFixtures) {
  // p1/a: opus, sonnet on two days (one after 15:00 UTC counts for the next day), a side chain.
  put(file("p1", "a"), user_line("2026-06-01T01:00:00Z") +
                           assistant_line({"2026-06-01T01:00:01Z", "claude-opus-4-1", 1'000'000, 10, 0, 0, "m1", "r1", false, 2}) +
                           assistant_line({"2026-06-08T20:30:00Z", "claude-sonnet-4-5", 100, 200, 300, 400, "m2", "r2"}) +
                           assistant_line({"2026-06-09T01:00:00Z", "claude-haiku-4-5", 5, 5, 0, 0, "m3", "r3", true}));
  // p2/b: only a user message in the range.
  put(file("p2", "b"), user_line("2026-06-05T00:00:00Z") + user_line("2026-06-05T00:00:01Z"));
  // The bounds are given in reverse; the report puts them in order before it filters.
  json r = aggregate_usage("2026-06-10", "2026-06-01");
  EXPECT_EQ(r["range"], json({{"from", "2026-06-01"}, {"to", "2026-06-10"}}));
  json t = r["totals"];
  // Input is 1,000,000 + 100 + 5, output 10 + 200 + 5, and cache joins reads and creation, 300 +
  // 400.
  EXPECT_EQ(t["input"], 1'000'105);
  EXPECT_EQ(t["output"], 215);
  EXPECT_EQ(t["cache"], 700);
  EXPECT_EQ(t["tokens"], 1'001'020);
  // p2 used no tokens, so it counts neither as a session nor as a project. Its two user lines are
  // still among the six messages, beside the four lines of p1.
  EXPECT_EQ(t["sessions"], 1);
  EXPECT_EQ(t["projects"], 1);
  EXPECT_EQ(t["messages"], 6);
  EXPECT_EQ(t["tool_calls"], 2);
  EXPECT_EQ(r["main_tokens"], 1'001'010);
  // The haiku line is the one side-chain response, 5 + 5.
  EXPECT_EQ(r["side_tokens"], 10);
  ASSERT_EQ(r["by_model"].size(), 3u);
  EXPECT_EQ(r["by_model"][0]["model"], "opus");
  // A million input tokens at 15 and ten output tokens at 75 per million: 15.00075.
  EXPECT_NEAR(r["by_model"][0]["cost"].get<double>(), 15.0 + 10 * 75.0 / 1e6, 1e-9);
  EXPECT_EQ(r["by_model"][1]["model"], "sonnet");
  EXPECT_EQ(r["by_model"][1]["cache"], 700);
  double sum = 0;
  for (auto& m : r["by_model"]) sum += m["cost"].get<double>();
  EXPECT_DOUBLE_EQ(t["cost"].get<double>(), sum);
  // A day of user messages only is listed with no tokens.
  EXPECT_EQ(r["by_day"], json::parse(R"([{"date":"2026-06-01","tokens":1000010},{"date":"2026-06-05","tokens":0},)"
                                     R"({"date":"2026-06-09","tokens":1010}])"));
  EXPECT_EQ(r["by_project"], json::parse(R"([{"name":"p1","tokens":1001020,"sessions":1}])"));
  ASSERT_EQ(r["top_sessions"].size(), 1u);
  // msgs counts the user line and all three responses, the side chain included. The model shown is
  // opus, which has 1,000,010 of the tokens.
  EXPECT_EQ(r["top_sessions"][0], json({{"project", "p1"}, {"id", "a"}, {"tokens", 1'001'020}, {"msgs", 4}, {"model", "opus"}}));
  // One day of the range only.
  json d9 = aggregate_usage("2026-06-09", "2026-06-09");
  // 1,000 sonnet tokens and 10 of haiku. With the opus line outside the range, sonnet becomes the
  // session's model.
  EXPECT_EQ(d9["totals"]["tokens"], 1010);
  EXPECT_EQ(d9["top_sessions"][0]["model"], "sonnet");
  EXPECT_EQ(d9["totals"]["messages"], 2);
}

TEST_F(Usage, EightProjectsShownNineCounted) {
  // Project p gets p % 3 + 1 sessions of 10 + p tokens each. The message ids p * 10 + s all
  // differ, so nothing is merged. proj8 leads with 3 * 18 = 54, and proj0 with 10 is the one that
  // falls off the list.
  for (int p = 0; p < 9; ++p)
    for (int s = 0; s <= p % 3; ++s)
      put(file("proj" + std::to_string(p), "s" + std::to_string(s)),
          assistant_line({"2026-06-02T00:00:00Z", "claude-sonnet-4-5", 10 + p, 0, 0, 0, "m" + std::to_string(p * 10 + s), "r"}));
  json r = aggregate_usage("2026-06-02", "2026-06-02");
  EXPECT_EQ(r["totals"]["projects"], 9);
  EXPECT_EQ(r["totals"]["sessions"], 18);  // 1, 2, 3, 1, 2, 3, 1, 2, 3
  // The list is cut to eight after the totals are taken, so those still say nine.
  ASSERT_EQ(r["by_project"].size(), 8u);
  EXPECT_EQ(r["by_project"][0]["name"], "proj8");
  EXPECT_EQ(r["by_project"][0]["sessions"], 3);
  for (size_t i = 1; i < 8; ++i) EXPECT_GE(r["by_project"][i - 1]["tokens"], r["by_project"][i]["tokens"]);
  EXPECT_EQ(r["top_sessions"].size(), 10u);
}

// Message id and request id together identify a response. The largest of its copies gives the
// tokens, across lines and across files, while the message count still takes every line.
TEST_F(Usage, EachResponseCountsOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // session id, lines
    int64_t tokens;
    int64_t messages;
  };
  // The text stops before the last digit of the seconds, so a() takes seconds from 0 to 9.
  const std::string d = "2026-06-03T01:00:0";
  // A response is 3 + 1000 + 50 tokens plus its output: 1060 with an output of 7, 1143 with 90.
  // Two responses counted apart give 2120.
  auto a = [&](int sec, int64_t out, const char* mid, const char* rid, bool side = false) {
    return assistant_line({d + std::to_string(sec) + "Z", "claude-sonnet-4-5", 3, out, 1000, 50, mid, rid, side});
  };
  std::vector<Case> cases = {
      {"three lines of one response", {{"s", a(1, 7, "m", "r") + a(2, 7, "m", "r") + a(3, 7, "m", "r")}}, 1060, 3},
      {"the same response in two files", {{"s", a(1, 7, "m", "r")}, {"t", a(1, 7, "m", "r")}}, 1060, 2},
      {"the larger copy wins", {{"s", a(1, 2, "m", "r") + a(2, 90, "m", "r") + a(3, 40, "m", "r")}}, 1143, 3},
      {"the larger copy in another file wins", {{"s", a(1, 2, "m", "r")}, {"t", a(1, 90, "m", "r")}}, 1143, 2},
      {"a line without requestId counts by itself", {{"s", a(1, 7, "m", "") + a(2, 7, "m", "")}}, 2120, 2},
      {"a line without message id counts by itself", {{"s", a(1, 7, "", "r") + a(2, 7, "", "r")}}, 2120, 2},
      {"another request is another response", {{"s", a(1, 7, "m", "r") + a(2, 7, "m", "r2")}}, 2120, 2},
      {"a tool result holding a usage object adds nothing",
       {{"s", a(1, 7, "m", "r") +
                  json{{"type", "user"},
                       {"timestamp", d + "4Z"},
                       {"message",
                        {{"role", "user"},
                         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t"},
                                                   {"content", R"({"id":"msg_0","usage":{"input_tokens":999,"output_tokens":999}})"}}})}}},
                       {"toolUseResult", {{"stdout", R"("usage":{"input_tokens":5000})"}}}}
                          .dump() +
                  "\n"}},
       1060, 2},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string project = "dedup" + std::to_string(n++);
    for (auto& [sid, lines] : c.files) put(file(project, sid), lines);
    json r = aggregate_usage("2026-06-03", "2026-06-03");
    // Stays null when the report lacks the project, which the ASSERT below turns into a failure.
    json row;
    for (auto& p : r["by_project"])
      if (p["name"] == project) row = p;
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["tokens"], c.tokens);
    EXPECT_EQ(r["totals"]["messages"], c.messages);
    // The cases share ids: each starts without the archive of the one before.
    fs::remove_all(projects() / project);
    forget_archive();
  }
  // A main-line copy beats a side-chain one of the same size.
  put(file("sides", "s"), a(1, 7, "m", "r", true) + a(2, 7, "m", "r", false));
  // The side-chain copy stands first in the file, so the main-line one is not chosen for its
  // position.
  json r = aggregate_usage("2026-06-03", "2026-06-03");
  EXPECT_EQ(r["main_tokens"], 1060);
  EXPECT_EQ(r["side_tokens"], 0);
}

TEST_F(Usage, ResponseKeepsTheDayOfItsFirstLine) {
  // 14:59:59 UTC is one second before midnight in UTC+9, so the second line falls on the 5th. Its
  // larger count, 1 + 9, replaces the first line's 2, but the tokens stay on the 4th.
  put(file("p", "s"), assistant_line({"2026-06-04T14:59:59Z", "claude-opus-4", 1, 1, 0, 0, "m", "r"}) +
                          assistant_line({"2026-06-04T15:00:01Z", "claude-opus-4", 1, 9, 0, 0, "m", "r"}));
  json r = all();
  // The second line is a message of the next day, which keeps no tokens.
  EXPECT_EQ(r["by_day"], json::parse(R"([{"date":"2026-06-04","tokens":10},{"date":"2026-06-05","tokens":0}])"));
  EXPECT_EQ(r["totals"]["messages"], 2);
}

TEST_F(Usage, OddLinesAreSkippedOrRead) {
  // Unparsable lines and a bare array come first, then a user line with invalid UTF-8. After them
  // stand a message that is no object, a null count, a response without a timestamp, two other
  // record types, and a valid response with blanks around it.
  std::string lines = std::string("not json\n\n   \n[1,2]\n{\"type\":\"assistant\"\n") + "{\"type\":\"user\",\"timestamp\":\"2026-06-06T00:00:00Z\",\"message\":{\"content\":\"caf\xff\xfe\xc3\xa9\"}}\n" +
                      R"({"type":"assistant","timestamp":"2026-06-06T00:00:00Z","message":"not an object"})" "\n" +
                      R"({"type":"assistant","timestamp":"2026-06-06T00:00:00Z","message":{"usage":{"input_tokens":null,"output_tokens":4}}})" "\n" +
                      R"({"type":"assistant","message":{"usage":{"input_tokens":100}}})" "\n" +
                      R"({"type":"system","timestamp":"2026-06-06T00:00:00Z","message":{"usage":{"input_tokens":100}}})" "\n" +
                      R"({"type":"summary","timestamp":"2026-06-08T00:00:00Z","summary":"s"})" "\n" +
                      "  " + assistant_line({"2026-06-06T00:00:00Z", "", 1, 0, 0, 0, "m", "r"}) + "\r\n";
  put(file("odd", "s"), lines);
  json r = all();
  // 4 from the response whose input is null, which reads as zero, and 1 from the last line.
  EXPECT_EQ(r["totals"]["tokens"], 5);
  // The four are the user line with the bad bytes, the response whose message is a string, the one
  // with the null count, and the last. The undated response adds neither a message nor its 100
  // tokens.
  EXPECT_EQ(r["totals"]["messages"], 4);
  ASSERT_EQ(r["by_model"].size(), 1u);
  EXPECT_EQ(r["by_model"][0]["model"], "other");
  // A dated record that is neither a user's nor the assistant's gives its day nothing.
  EXPECT_EQ(r["by_day"], json::parse(R"([{"date":"2026-06-06","tokens":5}])"));
  EXPECT_EQ(usage_heatmap(100000)["days"].size(), 1u);
}

TEST_F(Usage, SubAgentFilesBelongToTheirSession) {
  put(file("proj", "main"), assistant_line({"2026-06-07T00:00:00Z", "claude-opus-4", 10, 0, 0, 0, "m1", "r1"}));
  // The folder above subagents carries the session's id, so these tokens go to "main" and agent-1
  // does not become a session.
  put(projects() / "proj" / "main" / "subagents" / "agent-1.jsonl",
      assistant_line({"2026-06-07T00:00:01Z", "claude-haiku-4", 5, 0, 0, 0, "m2", "r2", true}));
  // A project folder whose name starts with a dot is passed over; its 999 tokens would stand out
  // in the sum.
  put(projects() / ".hidden" / "x.jsonl", assistant_line({"2026-06-07T00:00:01Z", "opus", 999, 0, 0, 0, "m3", "r3"}));
  json r = all();
  EXPECT_EQ(r["totals"]["tokens"], 15);
  EXPECT_EQ(r["totals"]["sessions"], 1);
  EXPECT_EQ(r["by_project"], json::parse(R"([{"name":"proj","tokens":15,"sessions":1}])"));
  EXPECT_EQ(r["top_sessions"][0]["id"], "main");
  // A sub-agent folder made after a report is seen by the next one.
  put(projects() / "proj" / "main" / "subagents" / "later" / "agent-2.jsonl",
      assistant_line({"2026-06-07T00:00:02Z", "claude-haiku-4", 100, 0, 0, 0, "m4", "r4", true}));
  // 5 + 100: agent files are also found one folder deeper below subagents.
  EXPECT_EQ(all()["side_tokens"], 105);
}

TEST_F(Usage, NoTranscriptsGiveZeros) {
  // Empty bounds stand for today.
  json r = aggregate_usage("", "");
  EXPECT_EQ(r["range"]["from"], _kst_today());
  EXPECT_EQ(r["totals"]["tokens"], 0);
  EXPECT_EQ(r["totals"]["cost"], 0.0);
  EXPECT_TRUE(r["by_model"].empty() && r["by_day"].empty() && r["top_sessions"].empty() && r["by_project"].empty());
  json p = usage_pace();
  // Without a day of use there is nothing to average, so mean and percentage are null, not zero.
  EXPECT_EQ(p["input"], json({{"today", 0}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}}));
}

TEST_F(Usage, PaceAgainstTheLastSevenDays) {
  // The mean runs over the days that had input: 100 and 200 give 150 over two days. Day -2 has
  // cache reads alone and day -8 lies outside the seven days, so neither counts.
  std::string lines = assistant_line({stamp(0), "sonnet", 150, 7, 0, 0, "m0", "r"}) +
                      assistant_line({stamp(-1), "sonnet", 100, 0, 0, 0, "m1", "r"}) +
                      assistant_line({stamp(-2), "sonnet", 0, 0, 5, 0, "m2", "r"}) +
                      assistant_line({stamp(-3), "sonnet", 200, 0, 0, 0, "m3", "r"}) +
                      assistant_line({stamp(-8), "sonnet", 9000, 9000, 0, 0, "m8", "r"});
  put(file("p", "s"), lines);
  json p = usage_pace();
  EXPECT_EQ(p["input"], json({{"today", 150}, {"avg", 150}, {"pct", 0}, {"days", 2}}));
  // Output has no use in the seven days before today.
  EXPECT_EQ(p["output"], json({{"today", 7}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}}));
  // Halves go to the even neighbour: a mean of 2.5 gives 2; today's 7 against 2.5 is +180 %.
  put(file("q", "h"), assistant_line({stamp(-1), "sonnet", 0, 2, 0, 0, "h1", "r"}) +
                          assistant_line({stamp(-2), "sonnet", 0, 3, 0, 0, "h2", "r"}));
  p = usage_pace();
  // The percentage comes from the unrounded mean, (7 - 2.5) / 2.5 = 1.8; the rounded 2 would give
  // 250.
  EXPECT_EQ(p["output"], json({{"today", 7}, {"avg", 2}, {"pct", 180}, {"days", 2}}));
}

TEST_F(Usage, HeatMapCoversAYear) {
  // A day's figure adds all four kinds of tokens, 1 + 2 + 3 + 4 = 10. Day -370 is the oldest one
  // shown, 371 days with today, and day -371 drops out.
  put(file("p", "s"), assistant_line({stamp(0), "sonnet", 1, 2, 3, 4, "a", "r"}) +
                          assistant_line({stamp(-370), "sonnet", 5, 0, 0, 0, "b", "r"}) +
                          assistant_line({stamp(-371), "sonnet", 7, 0, 0, 0, "c", "r"}));
  json h = usage_heatmap();
  EXPECT_EQ(h["from"], _kst_day_offset(-370));
  EXPECT_EQ(h["to"], _kst_today());
  EXPECT_EQ(h["days"], json::array({{{"date", _kst_day_offset(-370)}, {"tokens", 5}}, {{"date", _kst_today()}, {"tokens", 10}}}));
}

TEST_F(Usage, CacheRereadsOnlyTouchedFiles) {
  put(file("p", "a"), assistant_line({"2026-06-02T00:00:00Z", "sonnet", 1, 0, 0, 0, "a", "r"}));
  put(file("p", "b"), assistant_line({"2026-06-02T00:00:00Z", "sonnet", 2, 0, 0, 0, "b", "r"}));
  all();
  // The counter keeps running across reports, so later checks compare with this reading and not
  // with a fixed number.
  uint64_t parsed = usage_files_parsed();
  EXPECT_EQ(all()["totals"]["tokens"], 3);
  EXPECT_EQ(usage_files_parsed(), parsed);  // nothing changed: nothing opened
  // A new modification time makes the file read again, even at the same size.
  put(file("p", "b"), assistant_line({"2026-06-02T00:00:00Z", "sonnet", 5, 0, 0, 0, "b", "r"}));
  // The time is set by hand because the rewrite could otherwise land on the same timestamp as the
  // first write and look unchanged.
  struct utimbuf later{2000000000, 2000000000};
  ::utime(file("p", "b").c_str(), &later);
  // 1 + 5: the reread count takes the place of the 2 stored for the same response.
  EXPECT_EQ(all()["totals"]["tokens"], 6);
  EXPECT_EQ(usage_files_parsed(), parsed + 1);
}

TEST_F(Usage, ArchiveKeepsDeletedTranscripts) {
  put(file("old", "gone"), user_line("2026-05-01T00:00:00Z") +
                               assistant_line({"2026-05-01T00:00:01Z", "claude-opus-4", 40, 60, 0, 0, "g1", "r", false, 1}) +
                               assistant_line({"2026-05-02T00:00:00Z", "claude-haiku-4", 4, 6, 0, 0, "g2", "r", true}));
  put(file("live", "stays"), assistant_line({"2026-05-01T00:00:00Z", "sonnet", 1, 1, 0, 0, "s1", "r"}));
  json before = aggregate_usage("2026-05-01", "2026-05-31");
  // 40 + 60 opus, 4 + 6 haiku on the side chain, and 1 + 1 in the live project.
  ASSERT_EQ(before["totals"]["tokens"], 112);
  // The rows must be in the database before the memory is dropped and the file deleted, or nothing
  // would be left to report from.
  usage_archive_flush();
  // A fresh process: nothing in memory, the file gone; only the board database remembers.
  reset_usage_cache();
  fs::remove(file("old", "gone"));
  // The whole report is compared, so messages, tool calls, models and side-chain tokens must come
  // back from the archive too.
  EXPECT_EQ(aggregate_usage("2026-05-01", "2026-05-31"), before);
  // Seen again (a copy elsewhere), it still counts once.
  put(file("old", "copy"), assistant_line({"2026-05-01T00:00:01Z", "claude-opus-4", 40, 60, 0, 0, "g1", "r", false, 1}));
  // The copy has the ids g1 and r of an archived response, and so merges with it under a new
  // session name.
  EXPECT_EQ(aggregate_usage("2026-05-01", "2026-05-31")["totals"]["tokens"], 112);
}

// A write that fails (here: the table is gone) is logged; the report stands, and the next start,
// which parses the files again, writes the rows.
TEST_F(Usage, FailedArchiveWriteKeepsTheReport) {
  // Dropped before the first report, so the archive writer meets the missing table.
  db().run("DROP TABLE usage_archive");
  put(file("p", "s"), assistant_line({"2026-05-03T00:00:00Z", "claude-opus-4", 7, 8, 0, 0, "f1", "r"}));
  // The capture spans both the report and the flush, because the writer may log during either.
  testing::internal::CaptureStderr();
  json before = aggregate_usage("2026-05-01", "2026-05-31");
  usage_archive_flush();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("usage archive: "), std::string::npos) << log;
  ASSERT_EQ(before["totals"]["tokens"], 15);
  // The second report is served although no row could be saved.
  EXPECT_EQ(aggregate_usage("2026-05-01", "2026-05-31"), before);

  env.restart();  // the table made again
  // Without the reset the unchanged file would not be opened again, and its rows would stay
  // unwritten.
  reset_usage_cache();
  aggregate_usage("2026-05-01", "2026-05-31");
  usage_archive_flush();
  // With the memory reset and the file removed next, the 15 tokens can come only from the archive.
  reset_usage_cache();
  fs::remove(file("p", "s"));
  EXPECT_EQ(aggregate_usage("2026-05-01", "2026-05-31")["totals"]["tokens"], 15);
}

TEST_F(Usage, RoutesAnswerTheReports) {
  put(file("p", "s"), assistant_line({stamp(0), "claude-opus-4", 10, 20, 0, 0, "a", "r"}));
  test::Api api;
  // Without dates the route reports today, which is why the file is stamped with stamp(0). It also
  // adds the pace to the report.
  auto r = api.get("/api/usage");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["totals"]["tokens"], 30);
  EXPECT_EQ(r.body["pace"]["input"]["today"], 10);
  r = api.get("/api/usage?from=2000-01-01&to=2000-01-02");
  EXPECT_EQ(r.body["range"], json({{"from", "2000-01-01"}, {"to", "2000-01-02"}}));
  EXPECT_EQ(r.body["totals"]["tokens"], 0);
  r = api.get("/api/usage/heatmap");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["days"].size(), 1u);
}

// An independent sum: the Python reference reads every transcript with the standard JSON
// reader and de-duplicates the same way; the server's report must agree per day, model and
// project.
TEST_F(Usage, CrossCheckAgainstAReferenceSum) {
  fs::path out = env.home() / ".claude";
  std::string gen = std::string(QUILLORY_TEST_DIR) + "/support/gen_transcripts.py";
  std::string ref = std::string(QUILLORY_TEST_DIR) + "/support/usage_reference.py";
  // The quotes keep paths with blanks in one piece. A non-zero status ends the test before the
  // reference runs on an incomplete corpus.
  ASSERT_EQ(std::system(("python3 '" + gen + "' '" + out.string() + "' 10 10 150 7 --jobs 2 2>/dev/null").c_str()), 0);
  std::string text;
  FILE* p = ::popen(("python3 '" + ref + "' '" + (out / "projects").string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // The exit status is checked before the text is parsed, so a failed script shows up as such and
  // not as broken JSON.
  ASSERT_EQ(::pclose(p), 0);
  json want = json::parse(text);

  test::Api api;
  json got = api.get("/api/usage?from=0000-01-01&to=9999-12-31").body;
  json t = got["totals"];
  EXPECT_EQ(t["tokens"], want["tokens"]);
  EXPECT_EQ(t["input"], want["input"]);
  EXPECT_EQ(t["output"], want["output"]);
  EXPECT_EQ(t["messages"], want["messages"]);
  EXPECT_EQ(t["tool_calls"], want["tool_calls"]);
  EXPECT_EQ(t["sessions"], want["sessions"]);
  EXPECT_EQ(t["projects"], want["by_project"].size());
  EXPECT_EQ(got["main_tokens"], want["main"]);
  EXPECT_EQ(got["side_tokens"], want["side"]);
  // The naive sum (every line) is far larger: the corpus really repeats responses.
  EXPECT_GT(want["naive_tokens"].get<int64_t>(), t["tokens"].get<int64_t>() * 3 / 2);
  // The reference gives objects keyed by day and by model, so the report's lists are turned into
  // the same form and their order does not matter.
  json days = json::object();
  for (auto& d : got["by_day"]) days[d["date"].get<std::string>()] = d["tokens"];
  EXPECT_EQ(days, want["by_day"]);
  json models = json::object();
  for (auto& m : got["by_model"]) models[m["model"].get<std::string>()] = m["tokens"];
  EXPECT_EQ(models, want["by_model"]);
  // The report names eight projects at most, so each row it shows is looked up in the reference
  // instead of comparing the two sets whole.
  ASSERT_EQ(got["by_project"].size(), 8u);
  for (auto& row : got["by_project"]) EXPECT_EQ(row["tokens"], want["by_project"][row["name"].get<std::string>()]) << row;
  // The thirty days before the corpus's end, through the same route.
  json month = api.get("/api/usage?from=2026-11-20&to=2026-12-20").body;
  // Dates written year first sort as text in time order, so string comparison selects the range,
  // with both ends included.
  int64_t sum = 0;
  for (auto& [day, tokens] : want["by_day"].items())
    if (day >= "2026-11-20" && day <= "2026-12-20") sum += tokens.get<int64_t>();
  EXPECT_EQ(month["totals"]["tokens"], sum);
}

}  // namespace
