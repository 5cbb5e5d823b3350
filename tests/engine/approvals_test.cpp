// Approvals on a card: vault blocks stored in the vault and taken out of the result, apply
// blocks carried out on a temporary home folder, and the session resumed with the report,
// on a real board database and, for whole runs, the stand-in CLI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "accounts/vault.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "engine/approvals.h"
#include "engine/live.h"
#include "engine/worker.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::put;
using test::slurp;
using test::wait_until;

const char* const APPROVAL_SID = "8c1f4e2a-6b3d-4f5e-9a7c-2b1d0e3f4a5b";

std::string ops_block(const std::string& lines) { return "작업을 마쳤습니다.\n@@ZEM_APPLY@@\n" + lines + "\n@@END_APPLY@@"; }

class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_live_for_tests();
    H = real_path(env.home())->string();
    W = real_path(env.work())->string();
  }
  void TearDown() override {
    if (worker_on) {
      stop_worker();
      wait_until([&] { return env.card(worker_card)["status"] != "running"; }, 10);
    }
  }
  long long card(const std::string& result, const std::string& status = "done", const std::string& sid = "") {
    return env.add_card({{"status", status}, {"result", result}, {"session_id", sid}});
  }
  std::string log_path() const { return (env.root() / "claude.log").string(); }

  test::TestEnv env;
  std::string H, W;
  bool worker_on = false;
  long long worker_card = 0;
};

// ---------------------------------------------------------------- vault blocks

TEST(VaultBlocks, LinesAndBlocks) {
  struct {
    const char* name;
    const char* text;
    json keys;
  } cases[] = {
      {"three pieces", "@@ZEM_VAULT@@\nGEMINI_API_KEY | Google | AIza123\n@@END_VAULT@@",
       json::array({{{"name", "GEMINI_API_KEY"}, {"provider", "Google"}, {"value", "AIza123"}}})},
      {"four pieces join with a bare bar", "@@ZEM_VAULT@@ A | Prov | x | y @@END_VAULT@@",
       json::array({{{"name", "A"}, {"provider", "Prov"}, {"value", "x|y"}}})},
      {"two pieces", "@@ZEM_VAULT@@\n  B | only-value  \n@@END_VAULT@@",
       json::array({{{"name", "B"}, {"provider", ""}, {"value", "only-value"}}})},
      {"no bar, empty name, empty value", "@@ZEM_VAULT@@\nJUSTTEXT\n| P | v\nN | P |  \n\n@@END_VAULT@@", json::array()},
      {"two blocks in order", "a @@ZEM_VAULT@@\nK1 | v1\n@@END_VAULT@@ b @@ZEM_VAULT@@K2 | G | v2@@END_VAULT@@",
       json::array({{{"name", "K1"}, {"provider", ""}, {"value", "v1"}}, {{"name", "K2"}, {"provider", "G"}, {"value", "v2"}}})},
      {"an unclosed block holds nothing", "@@ZEM_VAULT@@\nK | v\n", json::array()},
      {"the first end marker ends the body", "@@ZEM_VAULT@@K | v@@END_VAULT@@L | w@@END_VAULT@@",
       json::array({{{"name", "K"}, {"provider", ""}, {"value", "v"}}})},
  };
  for (auto& c : cases) EXPECT_EQ(parse_vault_ops(c.text), c.keys) << c.name;
}

TEST_F(Approvals, VaultApprovalStoresKeysAndResumesOnce) {
  std::string result = "두 키를 받았습니다.\n@@ZEM_VAULT@@\nGEMINI_API_KEY | Google | AIzaSy-secret-1\n@@END_VAULT@@\n"
                       "그리고\n@@ZEM_VAULT@@\nSLACK_TOKEN | xoxb-secret-2\n@@END_VAULT@@\n끝.";
  long long id = card(result, "review", APPROVAL_SID);
  json r = apply_card_vault(id);
  EXPECT_EQ(r, json({{"ok", true}, {"results", {"저장 ✓ GEMINI_API_KEY", "저장 ✓ SLACK_TOKEN"}}}));
  json items = _vault_load();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["value"], "AIzaSy-secret-1");
  EXPECT_EQ(items[0]["src"], "chat");
  EXPECT_EQ(items[1]["provider"], "");
  json c = env.card(id);
  // The notice is written out here so that a change of its words is caught.
  const std::string notice = "🔑 (API 키를 금고에 저장함 — 키 값은 안전 보관)";
  EXPECT_EQ(c["result"], "두 키를 받았습니다.\n" + notice + "\n그리고\n" + notice + "\n끝.");
  EXPECT_EQ(c["status"], "todo");
  EXPECT_EQ(c["resume_sid"], APPROVAL_SID);
  EXPECT_EQ(c["resume_input"],
            "방금 보고한 API 키를 콘솔 금고에 저장했습니다 (저장 ✓ GEMINI_API_KEY; 저장 ✓ SLACK_TOKEN). 그 저장은 완료된 것으로 "
            "간주하고, 키 값을 다시 출력하지 말고 남은 마무리만 진행해줘.");

  // Now the blocks are gone: a second approval finds nothing to store.
  EXPECT_EQ(apply_card_vault(id), json({{"ok", false}, {"results", {"저장할 API 키(@@ZEM_VAULT@@)가 없습니다."}}}));
  EXPECT_EQ(apply_card_vault(987654), json({{"ok", false}, {"results", {"카드를 찾을 수 없습니다."}}}));
}

TEST_F(Approvals, VaultApprovalWithoutSessionStoresOnly) {
  long long id = card("@@ZEM_VAULT@@\nK | v-long-value\n@@END_VAULT@@", "review");
  EXPECT_EQ(apply_card_vault(id)["ok"], true);
  json c = env.card(id);
  EXPECT_EQ(c["status"], "review");
  EXPECT_EQ(c["resume_input"].is_null() ? "" : c["resume_input"].get<std::string>(), "");
  EXPECT_EQ(c["result"], VAULT_NOTICE);
  EXPECT_EQ(_vault_load().size(), 1u);
}

TEST_F(Approvals, VaultCardRunsOnAfterApproval) {
  json scenario = {{"session_id", APPROVAL_SID},
                   {"reply", "키 두 개입니다.\n@@ZEM_VAULT@@\nA_KEY | a-secret-value\n@@END_VAULT@@\n@@ZEM_VAULT@@\nB_KEY | OpenAI | b-secret-value\n@@END_VAULT@@"},
                   {"resume", {{"reply", "저장된 키로 설정을 마쳤습니다."}}}};
  ::setenv("FAKE_CLAUDE_SCENARIO", test::write_scenario(env.root(), scenario).c_str(), 1);
  ::setenv("FAKE_CLAUDE_LOG", log_path().c_str(), 1);
  worker_card = env.add_card({{"prompt", "키를 금고에 넣어줘"}});
  start_worker();
  worker_on = true;
  ASSERT_TRUE(wait_until([&] { return env.card(worker_card)["status"] == "review"; }, 20));
  EXPECT_EQ(env.card(worker_card)["question"], "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.");
  EXPECT_EQ(apply_card_vault(worker_card)["ok"], true);
  ASSERT_TRUE(wait_until([&] { return env.card(worker_card)["status"] == "done"; }, 20)) << env.card(worker_card).dump();
  auto runs = test::fake_log_lines(log_path());
  ASSERT_EQ(runs.size(), 2u);
  std::string prompt = runs[1]["prompt"];
  EXPECT_TRUE(ends_with(prompt, "(저장 ✓ A_KEY; 저장 ✓ B_KEY). 그 저장은 완료된 것으로 간주하고, 키 값을 다시 출력하지 말고 남은 마무리만 진행해줘."))
      << prompt;
  EXPECT_EQ(prompt.find("a-secret-value"), std::string::npos);
  EXPECT_EQ(env.card(worker_card)["result"], "저장된 키로 설정을 마쳤습니다.");
  EXPECT_EQ(_vault_load().size(), 2u);
}

// ---------------------------------------------------------------- the apply grammar

TEST(ShellWords, Table) {
  using Words = std::vector<std::string>;
  struct {
    const char* line;
    std::optional<Words> words;
  } cases[] = {
      {"rm  a\tb", Words{"rm", "a", "b"}},
      {"rm 'a b'", Words{"rm", "a b"}},
      {"rm \"a b\"", Words{"rm", "a b"}},
      {"rm a\\ b", Words{"rm", "a b"}},
      {"rm \"a\\\"b\" 'c\\d' \"e\\f\"", Words{"rm", "a\"b", "c\\d", "e\\f"}},
      {"rm a\"b c\"'d e'f", Words{"rm", "ab cd ef"}},
      {"rm '' \"\"", Words{"rm", "", ""}},
      {"rm \"$HOME\" `x` *.md ~/a", Words{"rm", "$HOME", "`x`", "*.md", "~/a"}},
      {"rm \"\\$x\"", Words{"rm", "$x"}},
      {"rm 'abc", std::nullopt},
      {"rm \"abc", std::nullopt},
      {"rm abc\\", std::nullopt},
      {"", Words{}},
  };
  for (auto& c : cases) EXPECT_EQ(split_shell_words(c.line), c.words) << c.line;
}

TEST(ApplyGrammar, Operations) {
  json ops = parse_apply_ops(
      "@@ZEM_APPLY@@\nrm ~/a.md   # 오래된 것\nRM -f ~/b.md\nrm\nCp src.md ~/dst.md\nmv 'x y' \"z w\"\nmv a\nchmod 777 x\n"
      "rm \"~/open\n@@END_APPLY@@ 중간 @@ZEM_APPLY@@ rm ~/c#d.md @@END_APPLY@@");
  json want = json::array({{{"op", "rm"}, {"dest", "~/a.md"}},
                           {{"op", "cp"}, {"src", "src.md"}, {"dest", "~/dst.md"}},
                           {{"op", "mv"}, {"src", "x y"}, {"dest", "z w"}},
                           {{"op", "rm"}, {"dest", "~/c"}}});
  EXPECT_EQ(ops, want);
}

TEST_F(Approvals, PathResolution) {
  fs::create_directories(env.home() / "a");
  fs::create_symlink(env.work(), env.home() / "to-work");
  struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  std::string root_home = real_path(root->pw_dir).value_or(root->pw_dir).string();
  struct {
    std::string written, resolved;
  } cases[] = {
      {"~", H},
      {"~/", H},
      {"~/a/../b.md", H + "/b.md"},
      {"rel/x.md", W + "/rel/x.md"},
      {".", W},
      {"/", "/"},
      {"~/to-work/../home/c.md", H + "/c.md"},
      {"~/to-work/d.md", W + "/d.md"},
      {std::string("~") + root->pw_name + "/e.md", root_home + "/e.md"},
      {"~no_such_user_qv/f.md", W + "/~no_such_user_qv/f.md"},
  };
  for (auto& c : cases) EXPECT_EQ(_apply_path(c.written), c.resolved) << c.written;
}

// ---------------------------------------------------------------- carrying operations out

TEST_F(Approvals, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string lines;
    bool ok;
    std::function<std::vector<std::string>()> messages;
    std::function<void()> check;
  };
  fs::path home = env.home(), work = env.work();
  std::vector<Case> cases = {
      {"rm of a file", [&] { put(home / ".claude/agents/old.md", "x"); }, "rm ~/.claude/agents/old.md", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/.claude/agents/old.md"}; },
       [&] { EXPECT_FALSE(fs::exists(home / ".claude/agents/old.md")); }},
      {"options count as operands", [&] { put(home / ".claude/agents/keep.md", "x"); }, "rm -f ~/.claude/agents/keep.md\nrm", false,
       [&] { return std::vector<std::string>{"적용할 파일 작업(@@ZEM_APPLY@@)이 없습니다."}; },
       [&] { EXPECT_TRUE(fs::exists(home / ".claude/agents/keep.md")); }},
      {"RM and Cp", [&] { put(home / "r1.txt", "1"); put(home / "c1.txt", "copy me"); }, "RM ~/r1.txt\nCp ~/c1.txt ~/c2.txt", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/r1.txt", "복사 ✓ c1.txt → " + H + "/c2.txt"}; },
       [&] {
         EXPECT_FALSE(fs::exists(home / "r1.txt"));
         EXPECT_EQ(slurp(home / "c2.txt"), "copy me");
         EXPECT_TRUE(fs::exists(home / "c1.txt"));
       }},
      {"relative staging source, missing folders made",
       [&] {
         fs::remove_all(home / ".claude/agents");
         put(work / ".zem_stage/agent.md", "---\nname: agent\n---\n");
       },
       "cp .zem_stage/agent.md ~/.claude/agents/agent.md", true,
       [&] { return std::vector<std::string>{"복사 ✓ agent.md → " + H + "/.claude/agents/agent.md"}; },
       [&] { EXPECT_EQ(slurp(home / ".claude/agents/agent.md"), "---\nname: agent\n---\n"); }},
      {"quoted path with a blank", [&] { put(home / "my notes.txt", "x"); put(home / "other file.txt", "y"); },
       "rm \"" + env.home().string() + "/my notes.txt\"\nrm ~/other\\ file.txt", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/my notes.txt", "삭제 ✓ " + H + "/other file.txt"}; },
       [&] { EXPECT_FALSE(fs::exists(home / "my notes.txt")); }},
      {"unclosed quote skips the line", [&] { put(home / "u1.txt", "x"); put(home / "u2.txt", "x"); }, "rm \"~/u1.txt\nrm ~/u2.txt", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/u2.txt"}; },
       [&] { EXPECT_TRUE(fs::exists(home / "u1.txt")); }},
      {"protected targets", [&] { put(home / "p.txt", "x"); },
       "rm ~\nrm /\nrm .\nrm " + env.work().string() + "\ncp ~/p.txt ~/\nmv ~/p.txt " + env.work().string() + "/sub/..", false,
       [&] {
         return std::vector<std::string>{"거부(보호 경로): " + H, "거부(보호 경로): /", "거부(보호 경로): " + W, "거부(보호 경로): " + W,
                                         "거부(보호 경로): " + H, "거부(보호 경로): " + W};
       },
       [&] { EXPECT_TRUE(fs::exists(home / "p.txt")); }},
      {"rm of a folder and of a missing file", [&] { fs::create_directories(home / "folder"); }, "rm ~/folder\nrm ~/none.txt", false,
       [&] { return std::vector<std::string>{"거부(디렉토리는 안전상 불가): " + H + "/folder", "대상 없음: " + H + "/none.txt"}; },
       [&] { EXPECT_TRUE(is_dir(home / "folder")); }},
      {"mv of a folder", [&] { fs::create_directories(home / "mvdir"); }, "mv ~/mvdir ~/mvdir2", false,
       [&] { return std::vector<std::string>{"원본 없음/파일 아님: " + H + "/mvdir"}; },
       [&] { EXPECT_TRUE(is_dir(home / "mvdir")); }},
      {"three operations, the second failing", [&] { put(home / "t1.txt", "1"); put(home / "t3.txt", "3"); },
       "cp ~/t1.txt ~/t1b.txt\nrm ~/t2-missing.txt\nmv ~/t3.txt ~/moved/t3.txt", false,
       [&] {
         return std::vector<std::string>{"복사 ✓ t1.txt → " + H + "/t1b.txt", "대상 없음: " + H + "/t2-missing.txt",
                                         "이동 ✓ t3.txt → " + H + "/moved/t3.txt"};
       },
       [&] {
         EXPECT_EQ(slurp(home / "moved/t3.txt"), "3");
         EXPECT_FALSE(fs::exists(home / "t3.txt"));
         EXPECT_TRUE(fs::exists(home / "t1b.txt"));
       }},
      {"a path is cut at #", [&] { put(home / "notes", "x"); put(home / "notes#draft.txt", "y"); }, "rm ~/notes#draft.txt", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/notes"}; },
       [&] { EXPECT_TRUE(fs::exists(home / "notes#draft.txt")); }},
      {"rm of a link removes the link",
       [&] {
         put(home / "target.txt", "x");
         fs::create_symlink(home / "target.txt", home / "link.txt");
         fs::create_symlink(home / "gone.txt", home / "broken.txt");
       },
       "rm ~/link.txt\nrm ~/broken.txt", true,
       [&] { return std::vector<std::string>{"삭제 ✓ " + H + "/link.txt", "삭제 ✓ " + H + "/broken.txt"}; },
       [&] {
         EXPECT_TRUE(fs::exists(home / "target.txt"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(home / "link.txt")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(home / "broken.txt")));
       }},
      {"a link to a protected folder is refused", [&] { fs::create_symlink(env.work(), home / "wl"); }, "rm ~/wl\nrm ~/wl/../work", false,
       [&] { return std::vector<std::string>{"거부(보호 경로): " + W, "거부(보호 경로): " + W}; },
       [&] { EXPECT_TRUE(fs::is_symlink(home / "wl")); }},
      {"into an existing folder", [&] { put(home / "m.txt", "m"); put(home / "c.txt", "c"); fs::create_directories(home / "box"); },
       "mv ~/m.txt ~/box\ncp ~/c.txt ~/box", true,
       [&] { return std::vector<std::string>{"이동 ✓ m.txt → " + H + "/box", "복사 ✓ c.txt → " + H + "/box"}; },
       [&] {
         EXPECT_EQ(slurp(home / "box/m.txt"), "m");
         EXPECT_EQ(slurp(home / "box/c.txt"), "c");
       }},
      {"a file in the way of the folders", [&] { put(home / "plain.txt", "x"); }, "cp ~/plain.txt ~/plain.txt/sub/x.txt", false,
       [&] { return std::vector<std::string>{"실패: ~/plain.txt/sub/x.txt (Not a directory)"}; }, [] {}},
  };
  for (auto& c : cases) {
    c.setup();
    long long id = card(ops_block(c.lines));
    json r = apply_card_fs(id);
    EXPECT_EQ(r["ok"], c.ok) << c.name << ": " << r.dump();
    EXPECT_EQ(r["results"], json(c.messages())) << c.name;
    c.check();
    // A done card without a session is never resumed.
    EXPECT_EQ(env.card(id)["status"], "done") << c.name;
  }
}

TEST_F(Approvals, CopyKeepsModeAndTimes) {
  put(env.work() / "stage.md", "content");
  ::chmod((env.work() / "stage.md").c_str(), 0640);
  struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
  ::utimensat(AT_FDCWD, (env.work() / "stage.md").c_str(), old, 0);
  put(env.home() / "dst.md", "old content");
  long long id = card(ops_block("cp stage.md ~/dst.md"));
  EXPECT_EQ(apply_card_fs(id)["ok"], true);
  EXPECT_EQ(slurp(env.home() / "dst.md"), "content");
  EXPECT_EQ(test::mode_of(env.home() / "dst.md"), 0640);
  struct stat st{};
  ASSERT_EQ(::stat((env.home() / "dst.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
}

TEST_F(Approvals, ReportResumesAnsweredCards) {
  put(env.home() / ".claude/agents/old.md", "x");
  long long id = card(ops_block("rm ~/.claude/agents/old.md\nrm ~/.claude/agents/none.md"), "review", APPROVAL_SID);
  json r = apply_card_fs(id);
  std::vector<std::string> msgs = {"삭제 ✓ " + H + "/.claude/agents/old.md", "대상 없음: " + H + "/.claude/agents/none.md"};
  EXPECT_EQ(r, json({{"ok", false}, {"results", msgs}}));
  json c = env.card(id);
  EXPECT_EQ(c["status"], "todo");
  EXPECT_EQ(c["resume_sid"], APPROVAL_SID);
  EXPECT_EQ(c["resume_input"], "방금 막혔던 민감 파일 작업을 콘솔이 직접 처리했습니다 (결과: " + msgs[0] + "; " + msgs[1] +
                                   "). 그 파일 작업은 완료된 것으로 간주하고, 다시 시도하지 말고 남은 마무리만 진행해줘.");
  // The stored result is left as it is.
  EXPECT_NE(c["result"].get<std::string>().find("@@ZEM_APPLY@@"), std::string::npos);

  // A running card has its operations carried out but nothing resumed.
  put(env.home() / "run.txt", "x");
  long long running = card(ops_block("rm ~/run.txt"), "running", APPROVAL_SID);
  EXPECT_EQ(apply_card_fs(running)["ok"], true);
  EXPECT_FALSE(fs::exists(env.home() / "run.txt"));
  EXPECT_EQ(env.card(running)["status"], "running");

  EXPECT_EQ(apply_card_fs(555555), json({{"ok", false}, {"results", {"카드를 찾을 수 없습니다."}}}));
  EXPECT_EQ(apply_card_fs(card("그냥 결과")), json({{"ok", false}, {"results", {"적용할 파일 작업(@@ZEM_APPLY@@)이 없습니다."}}}));
}

}  // namespace
}  // namespace quillory
