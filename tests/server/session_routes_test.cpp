// The session library's routes and a card's conversation through the real server.
#include <gtest/gtest.h>

#include "core/board_db.h"
#include "core/settings.h"
#include "engine/worker.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/transcripts.h"
#include "support/wait.h"

namespace quillory {
namespace {

using test::convo_record;
using test::jline;
using test::write_transcript;

class SessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_transcript("-proj", SID, test::fixture_transcript("delegation.jsonl", SID), 1760000100);
    write_transcript("프로젝트 A", "s2", jline(convo_record("user", "둘째 세션 Walrus", WORKDIR())), 1760000000);
  }
  // Keeps the order of the answer, so comparing the result also checks the sorting, newest first.
  static std::vector<std::string> ids(const test::Answer& a) {
    std::vector<std::string> out;
    for (auto& s : a.body) out.push_back(s["id"].get<std::string>());
    return out;
  }
  test::TestEnv env;
  test::Api api;
  const std::string SID = "5c2d7e10-aaaa-4bbb-8ccc-0123456789ab";
};

TEST_F(SessionRoutes, ListingQueries) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The session times are 1760000100 for SID and 1760000000 for s2, so a bound of 1760000050 parts
  // them. Bounds are inclusive: since and until both at 1760000000 still find s2. The search
  // ignores case, as "walrus" finds "Walrus".
  const Case cases[] = {
      {"", {SID, "s2"}},
      {"?q=walrus", {"s2"}},
      {"?q=", {SID, "s2"}},
      {"?since=1760000050", {SID}},
      {"?until=1760000050&since=abc", {"s2"}},  // a bound that is not a number is ignored
      {"?since=1760000000&until=1760000000", {"s2"}},
      {"?kanban=1", {SID, "s2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(api.get("/api/sessions" + c.query)), c.want) << c.query;
  auto h = api.post("/api/sessions/hide", {{"id", "s2"}});
  EXPECT_EQ(h.status, 200);
  // The number tells how many sessions this call newly hid, so repeating it or sending no id gives
  // 0 and is not an error.
  EXPECT_EQ(h.body, json({{"ok", true}, {"hidden", 1}}));
  EXPECT_EQ(api.post("/api/sessions/hide", {{"id", "s2"}}).body, json({{"ok", true}, {"hidden", 0}}));
  EXPECT_EQ(api.post("/api/sessions/hide").body, json({{"ok", true}, {"hidden", 0}}));
  // Hiding affects only the board view; the plain listing still shows s2.
  EXPECT_EQ(ids(api.get("/api/sessions?kanban=1")), std::vector<std::string>{SID});
  EXPECT_EQ(ids(api.get("/api/sessions?kanban=0")), (std::vector<std::string>{SID, "s2"}));
  EXPECT_EQ(api.get("/api/session-account/" + SID).body, json({{"account", ""}}));
  // A session a card holds (its own or the one it resumes) is shown as that card, never also
  // as a session card, however far behind the page's card list is; the plain listing keeps it.
  db().run("INSERT INTO cards (title, prompt, status, resume_sid) VALUES ('c', 'p', 'todo', ?)", {SID});
  // Nothing is left on the board: s2 was hidden above and SID now belongs to the card.
  EXPECT_EQ(ids(api.get("/api/sessions?kanban=1")), std::vector<std::string>{});
  EXPECT_EQ(ids(api.get("/api/sessions?kanban=0")), (std::vector<std::string>{SID, "s2"}));
}

TEST_F(SessionRoutes, ReadingPaths) {
  auto r = api.get("/api/session/-proj/" + SID);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 9u);
  EXPECT_EQ(r.body[3]["sub"], "researcher");
  // Segments are URL-decoded.
  auto k = api.get("/api/session/%ED%94%84%EB%A1%9C%EC%A0%9D%ED%8A%B8%20A/s2");
  ASSERT_EQ(k.body.size(), 1u);
  EXPECT_EQ(k.body[0]["text"], "둘째 세션 Walrus");
  struct Case {
    std::string path;
    int code;
    json body;
  };
  // A wrong number of segments is a 404, while a well-formed path that finds nothing, or tries to
  // climb out, is a 200 with an empty list. An encoded slash does not split a segment:
  // "..%2F..%2Fx" still counts as one, or the answer would be "bad path".
  const Case cases[] = {
      {"/api/session/-proj", 404, {{"error", "bad path"}}},
      {"/api/session/-proj/" + SID + "/extra", 404, {{"error", "bad path"}}},
      {"/api/session/%2E%2E/" + SID, 200, json::array()},
      {"/api/session/-proj/..%2F..%2Fx", 200, json::array()},
      {"/api/session/-proj/missing", 200, json::array()},
  };
  for (const auto& c : cases) {
    auto a = api.get(c.path);
    EXPECT_EQ(a.status, c.code) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // Extra segments reach the continue route and are refused there by message; with too few, the
  // answer is a 404.
  EXPECT_EQ(api.post("/api/session/a/b/c/continue", {{"text", "x"}}).body, json({{"error", "bad path"}}));
  EXPECT_EQ(api.post("/api/session/a/continue", {{"text", "x"}}).status, 404);
}

TEST_F(SessionRoutes, ContinueRunsAResumeAndTheCardShowsItsConversation) {
  auto empty = api.post("/api/session/-proj/" + SID + "/continue", {{"text", "  "}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, json({{"error", "이어서 진행할 내용을 입력하세요."}}));
  std::string log = (env.root() / "claude.log").string();
  ::setenv("FAKE_CLAUDE_LOG", log.c_str(), 1);
  // The project segment names no real folder, yet the session is found: the id alone decides.
  auto r = api.post("/api/session/ignored/" + SID + "/continue",
                    {{"text", "요약해 줘"}, {"model", "opus"}, {"perm", "edits"}, {"effort", "low"}});
  ASSERT_EQ(r.body["ok"], true) << r.body.dump();
  EXPECT_EQ(r.body["title"], "요약해 줘");
  long long id = r.body["card_id"].get<long long>();
  // Before the run: the conversation of the session the card continues.
  auto conv = api.get("/api/cards/" + std::to_string(id) + "/conversation");
  EXPECT_EQ(conv.status, 200);
  // The worker is not running yet, so these nine messages can only come from the existing
  // transcript.
  EXPECT_EQ(conv.body["msgs"].size(), 9u);
  EXPECT_EQ(conv.body["ctx"], 11);
  start_worker();
  ASSERT_TRUE(test::wait_until([&] { return row_text(env.card(id), "status") == "done"; }, 20));
  // Picks this card's run out of the log; the object check stops the test before its arguments are
  // read if there was none.
  json run = test::fake_log_for(log, id);
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(test::resumed_session(run), SID) << run["argv"].dump();
  EXPECT_EQ(row_text(env.card(id), "permmode"), "edits");
  // The stand-in appended the new turn to the same transcript: the conversation grew by it.
  auto after = api.get("/api/cards/" + std::to_string(id) + "/conversation").body["msgs"];
  // Asserted rather than expected, because back() below needs a list that is not empty.
  ASSERT_GT(after.size(), 9u);
  EXPECT_EQ(after.back()["role"], "assistant");
  EXPECT_EQ(after.back()["process"], false);
  // An id that is not a number gives an empty conversation, not an error.
  EXPECT_EQ(api.get("/api/cards/abc/conversation").body, json({{"msgs", json::array()}, {"ctx", 0}}));
}

}  // namespace
}  // namespace quillory
