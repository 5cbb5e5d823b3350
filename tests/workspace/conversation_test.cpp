// A card's conversation: speakers and their avatars, folded work steps, the context fill, the
// avatar registry and the progress file a compaction writes first.
#include "workspace/conversation.h"

#include <gtest/gtest.h>

#include "core/board_db.h"
#include "core/settings.h"
#include "engine/review.h"
#include "support/test_env.h"
#include "support/transcripts.h"
#include "util/fs.h"
#include "workspace/agents.h"
#include "workspace/avatars.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::convo_record;
using test::jline;
using test::write_transcript;

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    agents = fs::path(WORKDIR()) / ".claude" / "agents";
    test::put(agents / "researcher.md", "---\nname: researcher\nlabel: 리서처\ndeskcolor: \"#3ecf8e\"\nshape: cat\n---\n조사한다\n");
    test::put(agents / "writer.md", "---\nname: writer\nlabel: 작가\ncolor: \"#f5b83d\"\nshape: dragon\n---\n쓴다\n");
    write_transcript("-proj", SID, test::fixture_transcript("delegation.jsonl", SID), 1760000000);
  }
  // Each entry as [role, name, agent, color, shape, process or null, text].
  static json rows(const json& conv) {
    json out = json::array();
    for (auto& m : conv["msgs"])
      out.push_back({m["role"], m["name"], m["agent"], m["color"], m["shape"], m.value("process", json()), m["text"]});
    return out;
  }
  test::TestEnv env;
  fs::path agents;
  const std::string SID = "9d3c1a52-1111-4e2b-8c3d-5f6a7b8c9d0e";
};

TEST_F(Conversation, SpeakersAvatarsAndWorkSteps) {
  long long plain = env.add_card({{"session_id", SID}});
  json want = {
      {"user", "나", false, "", "", nullptr, "시장 조사를 해 줘"},
      {"assistant", "Claude", false, "#d97757", "default", true, "조사를 리서처에게 맡기겠습니다."},
      {"user", "나", false, "", "", nullptr, "시장 규모를 찾아라"},
      {"assistant", "리서처", true, "#3ecf8e", "cat", true, "시장 규모는 3조 원입니다."},
      // The reply asked: only the text before the marker, and never folded.
      {"assistant", "Claude", false, "#d97757", "default", false, "작성은 백그라운드로 맡겼습니다."},
      // A background agent's report, its shape outside the set drawn as the default.
      {"assistant", "작가", true, "#f5b83d", "default", true, "보고서 초안을 완성했습니다."},
      {"assistant", "Claude", false, "#d97757", "default", true, "초안을 검토했습니다."},
      // An agent without a file: its name from the notification and the fallback colour.
      {"assistant", "ghost", true, "#8b7fd0", "default", true, "유령 에이전트의 보고"},
      // The last reply is never folded.
      {"assistant", "Claude", false, "#d97757", "default", false, " 마지막 인사"},
  };
  json conv = card_conversation(plain);
  EXPECT_EQ(rows(conv), want);
  EXPECT_EQ(conv["ctx"], 11);  // 22,004 tokens of the last reply with usage

  // With an agent card the main line speaks as that agent.
  long long agent_card = env.add_card({{"session_id", SID}, {"agent", "researcher"}});
  json a = rows(card_conversation(agent_card));
  EXPECT_EQ(a[1], json({"assistant", "리서처", true, "#3ecf8e", "cat", true, "조사를 리서처에게 맡기겠습니다."}));
  EXPECT_EQ(a[8][1], "리서처");
  // An agent without a file of its own: the model's look.
  long long unknown = env.add_card({{"session_id", SID}, {"agent", "nobody"}});
  EXPECT_EQ(rows(card_conversation(unknown))[1][1], "Claude");

  // The main desk's look as the user set it.
  settings_update([](json& r) { r["main_agent"] = {{"label", "본부"}, {"color", "#112233"}, {"shape", "penguin"}}; });
  EXPECT_EQ(rows(card_conversation(plain))[1], json({"assistant", "Claude", false, "#112233", "penguin", true,
                                                     "조사를 리서처에게 맡기겠습니다."}));
}

TEST_F(Conversation, WhichTranscriptIsRead) {
  const std::string wd = WORKDIR();
  EXPECT_EQ(card_conversation(env.add_card({})), json({{"msgs", json::array()}, {"ctx", 0}}));
  EXPECT_EQ(card_conversation(424242), json({{"msgs", json::array()}, {"ctx", 0}}));
  // A resumed card whose new session has no transcript yet shows the resumed one.
  long long resumed = env.add_card({{"session_id", "0aaaaaaa-new"}, {"resume_sid", SID}});
  EXPECT_EQ(card_conversation(resumed)["msgs"].size(), 9u);
  long long lost = env.add_card({{"session_id", "0bbbbbbb-gone"}});
  EXPECT_EQ(card_conversation(lost)["msgs"], json::array());
  // Of several copies the newest is read.
  write_transcript("-older", "dup", jline(convo_record("user", "오래된 사본", wd)), 1700000000);
  write_transcript("-newer", "dup", jline(convo_record("user", "새 사본", wd)), 1750000000);
  long long dup = env.add_card({{"session_id", "dup"}});
  EXPECT_EQ(card_conversation(dup)["msgs"][0]["text"], "새 사본");
}

TEST_F(Conversation, QuestionsAndMarkers) {
  const std::string wd = WORKDIR();
  std::string text = jline(convo_record("user", "규칙 전문\n── 일감 ──\n\n\n할 일", wd)) +
                     jline(convo_record("assistant", "@@ASK@@ 어느 쪽으로 할까요?", wd)) +   // only the marker
                     jline(convo_record("assistant", "먼저 확인합니다 @@ASK@@ 진행할까요?", wd)) +
                     jline(convo_record("assistant", "진행했습니다.", wd)) +
                     jline(convo_record("assistant", "중간 @@ASK@@ 하나 @@ASK@@ 둘", wd));
  write_transcript("-proj", "ask", text);
  json r = rows(card_conversation(env.add_card({{"session_id", "ask"}})));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0][6], "할 일");
  EXPECT_EQ(r[1][6], "먼저 확인합니다");
  EXPECT_EQ(r[1][5], false);  // asked, although later replies follow
  EXPECT_EQ(r[2][5], true);
  EXPECT_EQ(r[3][6], "중간 @@ASK@@ 하나");
  EXPECT_EQ(r[3][5], false);
}

TEST(ConversationText, CleanUserAssistantAndNotifications) {
  EXPECT_EQ(_clean_convo_user("앞\n── 일감 ──\n\n표를 정리해\n===== 첨부 이미지: /data/uploads/a b.png =====\n읽어라\n"
                              "===== 첨부 파일: notes.md =====\n본문\n===== 첨부 이미지: pic.jpg =====\n"
                              "===== 첨부 파일: b.csv =====\n"),
            "표를 정리해\n\n![붙여넣은 이미지](/static/uploads/a b.png)\n\n📎 이미지: pic.jpg\n\n📎 첨부: notes.md, b.csv");
  EXPECT_EQ(_clean_convo_user("폴더 봐\n===== 첨부 폴더: src =====\n목록"), "폴더 봐");
  EXPECT_EQ(_clean_convo_user("그대로 \n"), "그대로 \n");
  EXPECT_EQ(_clean_convo_assistant("답 \n@@ASK@@ 질문"), "답");
  EXPECT_EQ(_clean_convo_assistant("마커 없음 "), "마커 없음 ");

  struct Case {
    std::string text, name, readable;
  };
  const Case cases[] = {
      {"<task-notification>\n<task-id>1</task-id>\n<tool-use-id>toolu_1</tool-use-id>\n<status>completed</status>\n"
       "<summary>Agent \" writer \" completed</summary>\n<result>\n초안 완성\n</result>\n</task-notification>",
       "writer", "초안 완성"},
      {"<TASK-NOTIFICATION kind=\"x\"><Note a=1>메모\n둘째 줄</NOTE><output-file>/o</output-file>"
       "<Result>결과</Result></task-notification>",
       "", "결과"},
      {"<summary>Agent\t\"a\"</summary>앞 <result>뒤</result>", "a", "앞 뒤"},
      {"<summary>Agents \"x\"</summary>본문", "", "본문"},
  };
  for (const auto& c : cases) {
    auto [name, readable] = _detag_task_notification(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(readable, c.readable) << c.text;
  }
}

TEST(AvatarRegistry, EveryFolderLaterFilesWin) {
  test::TestEnv env;
  fs::path global = env.home() / ".claude" / "agents";
  fs::path project = fs::path(WORKDIR()) / "projects" / "p1" / ".claude" / "agents";
  fs::path own = fs::path(WORKDIR()) / ".claude" / "agents";
  test::put(global / "helper.md", "---\nname: helper\nlabel: 전역 도우미\ndeskcolor: \"#aa33cc\"\nshape: robot\n---\n");
  test::put(global / "plain.md", "본문만 있는 에이전트\n");
  test::put(project / "helper.md", "---\nname: helper\ncolor: red\n---\n");
  test::put(own / "b.md", "---\nname: shared-name\nlabel: 둘째\n---\n");
  test::put(own / "a.md", "---\nname: shared-name\nlabel: 첫째\nshape: slime\n---\n");
  test::put(own / "broken.md", std::string("---\nname: broken\n---\n\xff\xfe", 22));
  test::put(own / "hidden.md", "---\nname: hidden\nlabel: 숨김\n---\n");
  test::put(own / ".claude" / "hidden_agents.json", "[\"hidden\"]");
  auto reg = _avatar_registry();
  auto look = [&](const std::string& k) {
    auto it = reg.find(k);
    return it == reg.end() ? json() : json({it->second.label, it->second.color, it->second.shape});
  };
  // The project folder's helper comes after the global one; "red" is no colour of the desk.
  EXPECT_EQ(look("helper"), json({"helper", "#8b7fd0", "default"}));
  EXPECT_EQ(look("전역 도우미"), json({"전역 도우미", "#aa33cc", "robot"}));
  EXPECT_EQ(look("plain"), json({"plain", "#8b7fd0", "default"}));
  // b.md is read after a.md and takes the shared name; each keeps its own label.
  EXPECT_EQ(look("shared-name"), json({"둘째", "#8b7fd0", "default"}));
  EXPECT_EQ(look("a"), json({"첫째", "#8b7fd0", "slime"}));
  EXPECT_EQ(look("첫째"), json({"첫째", "#8b7fd0", "slime"}));
  EXPECT_EQ(look("broken"), json());
  EXPECT_EQ(look("hidden"), json({"숨김", "#8b7fd0", "default"}));
}

TEST_F(Conversation, CompactionSavesTheProgressFileFirst) {
  long long id = env.add_card({{"status", "done"}, {"session_id", SID}, {"title", "시장 조사"}});
  json r = compact_card(id);
  ASSERT_EQ(r["ok"], true);
  const std::string rel = "진행상황/카드" + std::to_string(id) + ".md";
  EXPECT_EQ(r["saved"], rel);
  std::string n = std::to_string(id);
  std::string want = "# 진행상황 백업 — 시장 조사 (카드 #" + n + ")\n\n" +
                     "> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 이 파일을 claude에게 읽혀(@진행상황/카드" + n +
                     ".md) 이어가게 하세요.\n\n" +
                     "## 나\n시장 조사를 해 줘\n\n## Claude\n조사를 리서처에게 맡기겠습니다.\n\n## 나\n시장 규모를 찾아라\n\n"
                     "## 리서처\n시장 규모는 3조 원입니다.\n\n## Claude\n작성은 백그라운드로 맡겼습니다.\n\n"
                     "## 작가\n보고서 초안을 완성했습니다.\n\n## Claude\n초안을 검토했습니다.\n\n## ghost\n유령 에이전트의 보고\n\n"
                     "## Claude\n마지막 인사\n";
  EXPECT_EQ(test::slurp(fs::path(WORKDIR()) / rel), want);
  EXPECT_EQ(row_text(env.card(id), "resume_input"), "/compact");

  // Without a title, and with a conversation that has no transcript: only the head.
  long long bare = env.add_card({{"status", "review"}, {"session_id", "none"}, {"title", ""}});
  EXPECT_EQ(_save_progress_snapshot(bare), "진행상황/카드" + std::to_string(bare) + ".md");
  EXPECT_TRUE(starts_with(test::slurp(fs::path(WORKDIR()) / ("진행상황/카드" + std::to_string(bare) + ".md")),
                          "# 진행상황 백업 — 카드 " + std::to_string(bare) + " (카드 #"));
  // A folder that cannot be made: nothing saved, compaction goes on.
  fs::remove_all(fs::path(WORKDIR()) / "진행상황");
  test::put(fs::path(WORKDIR()) / "진행상황", "a file in the way");
  long long blocked = env.add_card({{"status", "done"}, {"session_id", SID}});
  json b = compact_card(blocked);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["saved"], "");
}

}  // namespace
}  // namespace quillory
