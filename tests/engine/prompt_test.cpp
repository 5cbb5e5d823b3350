/*
 * Checks how a user's message is turned into the text for a run. Mentions with @ and card numbers
 * with # add blocks after the message, a leading slash command is replaced by the body of its
 * file, and the fixed rule texts and the context of a task are checked as well. The tests put
 * files into the TestEnv folder or rows into its board database, call one of the expanders and
 * mostly compare the whole string, so wording, order and blank lines all count. The block helpers
 * at the top hold the expected headings for the tests below.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/prompt.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "util/strings.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

// The expected wording is written out here rather than taken from the code under test, so a
// changed heading fails the tests. The mention appears as the user typed it: an upload named by
// its absolute path keeps that whole path in the heading.
std::string file_block(const std::string& mention, const std::string& text) {
  return "===== 첨부 파일: " + mention + " =====\n" + text;
}

// An image block holds no file content, only the order to open the file with the Read tool, so
// these tests can use any bytes as an image.
std::string image_block(const std::string& mention) {
  return "===== 첨부 이미지: " + mention +
         " =====\n반드시 Read 도구로 이 파일을 열어, 화면에 실제로 보이는 내용만 근거로 답하라(추측 금지).";
}

std::string card_block(long long id, const std::string& title, const std::string& text) {
  return "===== 참조 카드 #" + std::to_string(id) + ": \"" + title + "\" =====\n" + text;
}

// The message stays as typed and each block follows after one blank line. With an empty list this
// returns the text alone, which is how the cases below say that a mention was refused without any
// notice.
std::string with_blocks(const std::string& text, const std::vector<std::string>& blocks) {
  std::string out = text;
  for (auto& b : blocks) out += "\n\n" + b;
  return out;
}

// Header lines of the attached blocks, in order.
std::vector<std::string> headers(const std::string& out) {
  // Headings are found by their line prefix, so a body line starting the same way would be counted
  // too. The bodies used with this helper are short words that can't match.
  std::vector<std::string> h;
  for (auto& line : split(out, '\n'))
    if (starts_with(line, "===== ")) h.push_back(line);
  return h;
}

class Prompt : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so each test begins with its own
  // TestEnv.
  test::TestEnv env;
  fs::path work() const { return env.work(); }
};

}  // namespace

// A mention is judged by where the path really leads: a symlink inside the working folder works
// when its target is inside too, and adds nothing when the target is outside. Uploads are the one
// other place that is accepted.
TEST_F(Prompt, MentionCases) {
  put(work() / "a.txt", "alpha");
  put(env.root() / "outside.txt", "secret-outside");
  fs::create_directories(work() / "big" / "a-sub");
  // Pads to two digits so that name order equals number order: f09.txt comes before f10.txt, as
  // the expected listing needs.
  auto fname = [](int i) { return std::string("f") + (i < 10 ? "0" : "") + std::to_string(i) + ".txt"; };
  for (int i = 0; i < 74; ++i) put(work() / "big" / fname(i), "x");
  // Hidden entries are neither listed nor counted. Without this one, 74 files and a-sub make the
  // 75 entries of the case below.
  put(work() / "big" / ".hidden", "x");
  fs::create_directories(work() / "empty");
  put(work() / "shot.PNG", "PNGBYTES");
  put(work() / "data.md", "before data:image/png;base64,iVBORw0KGgo+/= after");
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at "ab"
  // and count as text.
  put(work() / "bin.dat", std::string("ab\0cd", 5));
  fs::create_symlink(env.root() / "outside.txt", work() / "link.txt");
  // Covers a link in the middle of a path: the last part of linkdir/outside.txt is an ordinary
  // file, so checking only that part for a link would miss it.
  fs::create_symlink(env.root(), work() / "linkdir");
  fs::create_symlink(work() / "a.txt", work() / "inner-link.txt");
  put(work() / "메모.txt", "내용");
  put(fs::path(paths().UPLOADS_DIR) / "up.txt", "uploaded");
  // Opening a FIFO for reading normally blocks until a writer appears, so an expander that tried
  // to read it would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);

  std::string listing;
  listing += "- a-sub/";
  // The listing stops at 60 entries: a-sub plus f00 to f58. Of the 75 entries 15 are left over,
  // which gives the number in the closing line.
  for (int i = 0; i < 59; ++i) listing += "\n- " + fname(i);
  std::string big = "===== 첨부 폴더: big =====\n폴더입니다. 안의 항목:\n" + listing + "\n…(외 15개)";
  std::string up = paths().UPLOADS_DIR + "/up.txt";
  std::string outside_abs = (env.root() / "outside.txt").string();

  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> blocks;
  };
  // The name runs up to the next white space, so "@a.txt," looks for a file called "a.txt," and
  // finds none. Card numbers differ: "#0500," below is still read as 500.
  std::vector<Case> cases = {
      {"relative path outside the folder", "see @../outside.txt", {}},
      {"absolute path outside both roots", "@/etc/passwd and @" + outside_abs, {}},
      {"symlink inside pointing outside", "@link.txt @linkdir/outside.txt", {}},
      {"symlink inside pointing inside", "@inner-link.txt", {file_block("inner-link.txt", "alpha")}},
      {"the working folder itself", "@. @./", {}},
      {"folder of 75 entries, trailing slash", "@big/", {big}},
      {"empty folder", "@empty", {"===== 첨부 폴더: empty =====\n폴더입니다. 안의 항목:\n(빈 폴더)"}},
      {"same mention twice", "@a.txt then @a.txt", {file_block("a.txt", "alpha")}},
      {"trailing comma is part of the name", "@a.txt, thanks", {}},
      {"upper-case image extension", "look @shot.PNG", {image_block("shot.PNG")}},
      {"data URI inside a text file", "@data.md", {file_block("data.md", "before [이미지/데이터 생략] after")}},
      {"binary file",
       "@bin.dat",
       {file_block("bin.dat",
                   "(바이너리 파일이라 내용을 텍스트로 붙일 수 없습니다. 엑셀(.xlsx) 등은 CSV로 내보내거나, 터미널 "
                   "권한으로 적절한 도구(예: python)로 직접 읽어 처리하세요.)")}},
      {"uploads folder by absolute path", "@" + up, {file_block(up, "uploaded")}},
      {"needs white space or the start before @", "mail x@a.txt, (@a.txt)", {}},
      {"Unicode white space and Korean names", "설명\u3000@메모.txt", {file_block("메모.txt", "내용")}},
      {"missing file", "@nope.txt", {}},
      {"a pipe is never read", "@pipe", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with the original prompt also proves that expansion never rewrites the mention
    // inside the message.
    EXPECT_EQ(_expand_mentions(c.prompt), with_blocks(c.prompt, c.blocks));
  }
}

TEST_F(Prompt, FileTextLimits) {
  std::string korean;
  // Each syllable is three bytes, so 50000 of them are 150000 bytes. A limit applied to bytes
  // instead of characters would keep a third of the expected text.
  for (int i = 0; i < 50000; ++i) korean += "가";
  put(work() / "long.txt", korean);
  // The zero byte lies past the bytes read, so the file still counts as text.
  put(work() / "edge.txt", std::string(MAX_FILE_BYTES, 'x') + std::string("\0tail", 5));
  std::string out = _expand_mentions("@long.txt @edge.txt");
  std::string kept;
  for (size_t i = 0; i < MAX_FILE_CHARS; ++i) kept += "가";
  EXPECT_EQ(out, with_blocks("@long.txt @edge.txt", {file_block("long.txt", kept),
                                                      file_block("edge.txt", std::string(MAX_FILE_CHARS, 'x'))}));

  // A data URI before the cut frees room for text after it; bad bytes are dropped before
  // counting; a data URI or bad byte after the cut changes nothing.
  std::string uri = "data:image/png;base64," + std::string(50000, 'A');
  // The URI alone is longer than 50000 characters. If the cut came before the replacement, nothing
  // of the Korean text would survive; replaced first, it costs only the short notice.
  put(work() / "early.txt", uri + " " + korean);
  // The two bad bytes take no room, but "ok" does, so two syllables fewer fit than in long.txt.
  put(work() / "bad.txt", "ok\xff\xfe" + korean);
  put(work() / "late.txt", korean + " " + uri + "\xff");
  out = _expand_mentions("@early.txt @bad.txt @late.txt");
  EXPECT_EQ(out, with_blocks("@early.txt @bad.txt @late.txt",
                             {file_block("early.txt", utf8_cut("[이미지/데이터 생략] " + korean, MAX_FILE_CHARS)),
                              file_block("bad.txt", utf8_cut("ok" + korean, MAX_FILE_CHARS)),
                              file_block("late.txt", kept)}));
}

TEST_F(Prompt, FileBlocksStopAtTen) {
  std::string prompt;
  for (int i = 1; i <= 12; ++i) {
    std::string name = "m" + std::to_string(i) + ".txt";
    put(work() / name, "body" + std::to_string(i));
    prompt += "@" + name + " ";
  }
  // Twelve files are mentioned and all exist, so only the limit can drop m11 and m12. The first
  // ten in message order are kept.
  auto h = headers(_expand_mentions(prompt));
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front(), "===== 첨부 파일: m1.txt =====");
  EXPECT_EQ(h.back(), "===== 첨부 파일: m10.txt =====");

  // Ten file blocks leave room for five of eight card references.
  std::vector<long long> ids;
  // Each card has a result and could be attached, so any that is missing was left out by the limit
  // and not by a failed lookup.
  for (int i = 0; i < 8; ++i) ids.push_back(env.add_card({{"title", "c" + std::to_string(i)}, {"result", "r"}}));
  std::string refs;
  for (auto id : ids) refs += " #" + std::to_string(id);
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "@m" + std::to_string(i) + ".txt ";
  h = headers(_expand_mentions(ten + refs));
  ASSERT_EQ(h.size(), 15u);
  // Index 10 is the first heading after the ten files: cards follow the file blocks and keep their
  // own order. Index 14 is the fifth card, the last one that fits.
  EXPECT_EQ(h[10], "===== 참조 카드 #" + std::to_string(ids[0]) + ": \"c0\" =====");
  EXPECT_EQ(h[14], "===== 참조 카드 #" + std::to_string(ids[4]) + ": \"c4\" =====");
}

TEST_F(Prompt, CardReferences) {
  long long mine = env.add_card({{"title", "설계"}, {"result", "  결과 본문  "}});
  // The workdir differs from the one this test works in, so the card exists but its result must
  // not reach the prompt.
  long long other = env.add_card({{"title", "남의 카드"}, {"result", "secret"}, {"workdir", "/elsewhere"}});
  // With every text empty, both fallbacks show: the title becomes the card's number and the body a
  // fixed notice.
  long long bare = env.add_card({{"title", ""}, {"result", ""}, {"question", ""}});
  // A result of blanks only counts as no result, so the question takes its place, trimmed the same
  // way.
  long long asked = env.add_card({{"title", "질문"}, {"result", " "}, {"question", " 무엇을 할까요? "}});
  std::string huge(30000, 'z');
  long long big = env.add_card({{"title", "큰"}, {"result", huge}});
  env.add_card({{"id", 500}, {"title", "five"}, {"result", "five body"}});

  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> blocks;
  };
  auto ref = [](long long id) { return "#" + std::to_string(id); };
  // Numbers are compared by value, so #500 and #0500 give one block. Full-width digits are read as
  // digits, but a full-width number sign does not start a reference. The 23-digit number does not
  // fit in 64 bits and must simply match nothing instead of raising an error.
  std::vector<Case> cases = {
      {"result trimmed", "see " + ref(mine), {card_block(mine, "설계", "결과 본문")}},
      {"card of another folder", ref(other), {}},
      {"neither result nor question", ref(bare), {card_block(bare, "카드 #" + std::to_string(bare), "(결과 없음)")}},
      {"question when no result", ref(asked), {card_block(asked, "질문", "무엇을 할까요?")}},
      {"text cut", ref(big), {card_block(big, "큰", std::string(MAX_CARD_CHARS, 'z'))}},
      {"same number twice, also with a leading zero", "#500 #500 #0500,", {card_block(500, "five", "five body")}},
      {"full-width digits", "\uFF03x #\uFF15\uFF10\uFF10", {card_block(500, "five", "five body")}},
      {"needs white space or the start before #", "issue#500 (#500)", {}},
      {"missing card", "#999999", {}},
      {"number beyond any id", "#99999999999999999999999", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_expand_mentions(c.prompt), with_blocks(c.prompt, c.blocks));
  }
}

TEST_F(Prompt, NulCharactersAreRemoved) {
  env.add_card({{"id", 5}, {"title", "five"}, {"result", "ok"}});
  // The lengths are explicit because a literal would end at the zero byte. In the second call the
  // text after that byte must still be scanned, or #5 would be missed.
  EXPECT_EQ(_expand_mentions(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(_expand_mentions(std::string("a\0b #5", 6)), with_blocks("ab #5", {card_block(5, "five", "ok")}));
}

TEST_F(Prompt, StripFrontmatterAndDataUris) {
  struct Case {
    std::string in, out;
  };
  // Front matter counts only when the very first line is exactly the marker and a later line
  // closes it; otherwise the text comes back unchanged. Blank lines after the closing marker go
  // too, while the body keeps its own line ends.
  std::vector<Case> cases = {
      {"---\ndescription: x\n---\n\nBody", "Body"},
      {"---\r\na: 1\r\n---\r\nBody\r\n", "Body\r\n"},
      {"---\nonly\n---", ""},
      {"---\nno closing line\nBody", "---\nno closing line\nBody"},
      {"---", "---"},
      {" ---\na\n---\nBody", " ---\na\n---\nBody"},
      {"plain\n---\nx", "plain\n---\nx"},
  };
  for (auto& c : cases) EXPECT_EQ(_strip_frontmatter(c.in), c.out) << c.in;

  EXPECT_EQ(_strip_datauris("a data:image/png;base64,AAA+/= b data:text/plain;base64,QQ== c"),
            "a [이미지/데이터 생략] b [이미지/데이터 생략] c");
  // Both a media type and the base64 mark are needed: the first string lacks the mark and the
  // second the type, so both stay.
  EXPECT_EQ(_strip_datauris("data:image/png,notbase64 data:;base64,AA"), "data:image/png,notbase64 data:;base64,AA");
}

TEST_F(Prompt, SlashCommands) {
  // Commands are read from the home folder, one file per name; skills from the working folder,
  // where the name is a folder holding SKILL.md.
  fs::path home_cmds = env.home() / ".claude" / "commands";
  put(home_cmds / "greet.md", "---\ndescription: Greets\n---\n\nHello $ARGUMENTS and $ARGUMENTS!");
  put(home_cmds / "open.md", "---\ntitle: no closing line\nBody $ARGUMENTS");
  put(home_cmds / "attach.md", "Read @a.txt first.");
  put(home_cmds / "bad.md", std::string("ok\xff\xfe text"));
  put(work() / ".claude" / "skills" / "plan" / "SKILL.md", "---\nname: plan\n---\nPlan the work.");
  put(work() / "a.txt", "alpha");

  struct Case {
    const char* name;
    std::string in, out;
  };
  // The reply starts with a line naming the command, then the body. Arguments replace each
  // $ARGUMENTS, or are appended when the body has none. Text that names no command comes back with
  // its leading white space intact. The path-like name would lead to the existing greet.md if it
  // were simply joined to the commands folder, so its case shows that such names are refused.
  std::vector<Case> cases = {
      {"$ARGUMENTS replaced, arguments trimmed", "/greet Kim  ", "[슬래시 커맨드 /greet]\n\nHello Kim and Kim!"},
      {"arguments appended", "/plan build a shed", "[슬래시 커맨드 /plan]\n\nPlan the work.\n\n[사용자 입력] build a shed"},
      {"no arguments", "/plan", "[슬래시 커맨드 /plan]\n\nPlan the work."},
      {"leading white space", " \n\t/plan", "[슬래시 커맨드 /plan]\n\nPlan the work."},
      {"Unicode white space before the arguments", "/plan\u3000두 번째\n 줄 ",
       "[슬래시 커맨드 /plan]\n\nPlan the work.\n\n[사용자 입력] 두 번째\n 줄"},
      {"empty $ARGUMENTS", "/greet", "[슬래시 커맨드 /greet]\n\nHello  and !"},
      {"front matter without its closing line", "/open y", "[슬래시 커맨드 /open]\n\n---\ntitle: no closing line\nBody y"},
      {"undecodable bytes dropped", "/bad", "[슬래시 커맨드 /bad]\n\nok text"},
      {"unknown name", "  /nope x", "  /nope x"},
      {"nothing after the slash", "/", "/"},
      {"white space after the slash", "/ plan", "/ plan"},
      {"not at the start", "do /plan", "do /plan"},
      {"path-like name", "/../commands/greet", "/../commands/greet"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_expand_slash(c.in), c.out);
  }
  // The command's own text goes through mention expansion afterwards.
  EXPECT_EQ(expand_user_text("/attach"),
            with_blocks("[슬래시 커맨드 /attach]\n\nRead @a.txt first.", {file_block("a.txt", "alpha")}));
}

TEST_F(Prompt, RuleTexts) {
  std::string orch = ORCH_HINT;
  EXPECT_TRUE(starts_with(orch, "[오케스트레이터] 착수 전 사용 가능한 서브에이전트들의 description을 먼저 확인하라."));
  EXPECT_TRUE(ends_with(orch, "맞는 에이전트가 없을 때만 직접 처리하라. (이어서 진행하는 경우에도 동일하게 적용)\n\n"));
  // Two line breaks mean one long line and a blank line after it, so the next text starts as its
  // own paragraph.
  EXPECT_EQ(std::count(orch.begin(), orch.end(), '\n'), 2);

  std::string self = selfdev_hint();
  EXPECT_TRUE(starts_with(self, "[콘솔 개발 모드] 이 콘솔(Vantrelle)의 코드는 " + paths().BASE + " 에 있다 — app=서버, "));
  EXPECT_TRUE(ends_with(self, "서버(app) 수정은 Settings의 '콘솔 재시작' 버튼으로 적용된다.\n\n"));
  EXPECT_EQ(std::count(self.begin(), self.end(), '\n'), 2);
  // The text is filled in from a template; a placeholder left behind would mean the folder was
  // never inserted.
  EXPECT_FALSE(contains(self, "%s"));

  std::string rules = CONSOLE_RULES;
  ASSERT_TRUE(ends_with(rules, "@@END_VAULT@@\n\n── 일감 ──\n"));
  // The final line break is cut off first, since splitting with it would add an empty last element
  // to the 22 lines. The check above guarantees that the text is not empty here.
  auto lines = split(rules.substr(0, rules.size() - 1), '\n');
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_TRUE(starts_with(lines[0], "[콘솔 운영 규칙] 작업 중 사용자의 결정·승인·정보가 필요하거나"));
  EXPECT_EQ(lines[1], "@@ASK@@ <사용자에게 물을 질문 또는 점검 요청>");
  EXPECT_TRUE(starts_with(lines[3], "[선택지 질문] "));
  EXPECT_EQ(lines[4],
            "@@ASK@@ [{\"q\":\"질문(마크다운 가능)\",\"options\":[\"선택지 A\",\"선택지 B\",\"선택지 C\"],\"multi\":false}]");
  EXPECT_TRUE(ends_with(lines[6], "'@@ASK@@ 이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.'"));
  EXPECT_EQ(lines[8], "@@ZEM_APPLY@@");
  EXPECT_EQ(lines[9], "rm <삭제할 절대경로>");
  EXPECT_EQ(lines[10],
            "cp <작업폴더에 미리 쓴 새 내용 파일> <대상 절대경로>   # 생성·수정: 최종 내용을 작업폴더(.zem_stage/ 등)에 "
            "먼저 쓰고 그 파일을 cp");
  EXPECT_EQ(lines[11], "mv <원본 절대경로> <대상 절대경로>");
  EXPECT_EQ(lines[12], "@@END_APPLY@@");
  EXPECT_EQ(lines[14], "[연결 자산] 외부 서비스 연동 요청:");
  EXPECT_TRUE(contains(lines[15], "`claude mcp add ...`(또는 OAuth)"));
  EXPECT_EQ(lines[17], "@@ZEM_VAULT@@");
  EXPECT_EQ(lines[18], "<키 이름> | <제공자> | <키 값>");
  EXPECT_EQ(lines[19], "@@END_VAULT@@");
  EXPECT_EQ(lines[20], "");
  EXPECT_EQ(lines[21], "── 일감 ──");
  // Sizes in bytes guard the long lines against accidental edits.
  EXPECT_EQ(rules.size(), 3127u);
  EXPECT_EQ(orch.size(), 634u);

  // The self-development text goes first and only when asked for; the rules stay last so that
  // their closing heading stands right before what follows.
  EXPECT_EQ(run_head(false), orch + rules);
  EXPECT_EQ(run_head(true), self + orch + rules);
}

TEST_F(Prompt, TaskContext) {
  put(work() / "a.txt", "alpha");
  long long cat, with_all, plain, lost_cat;
  {
    auto c = db();
    c.run("INSERT INTO categories (name) VALUES ('디자인')");
    // The id must be read before the next insert, because it belongs to the connection's latest
    // one.
    cat = c.last_insert_id();
    c.run("INSERT INTO tasks (title, detail, category_id) VALUES (?, ?, ?)", {"로고 작업", "  색상 정리 @a.txt \n", cat});
    with_all = c.last_insert_id();
    c.run("INSERT INTO tasks (title, detail, category_id) VALUES (?, ?, 0)", {"제목", " \n "});
    plain = c.last_insert_id();
    // This task has no detail and a category id that matches no row. The title line must still
    // appear, just without the bracketed category.
    c.run("INSERT INTO tasks (title, detail, category_id) VALUES (?, NULL, ?)", {"고아", cat + 100});
    lost_cat = c.last_insert_id();
  }
  // The detail is trimmed before its mention is expanded, so the file block follows the text
  // directly and the closing rule comes after the block.
  EXPECT_EQ(_task_context(with_all),
            "[업무 맥락] 이 작업은 일감 「[디자인] 로고 작업」의 일부입니다.\n일감 상세:\n" +
                with_blocks("색상 정리 @a.txt", {file_block("a.txt", "alpha")}) + "\n---\n");
  EXPECT_EQ(_task_context(plain), "[업무 맥락] 이 작업은 일감 「제목」의 일부입니다.\n---\n");
  EXPECT_EQ(_task_context(lost_cat), "[업무 맥락] 이 작업은 일감 「고아」의 일부입니다.\n---\n");
  EXPECT_EQ(_task_context(0), "");
  EXPECT_EQ(_task_context(-3), "");
  // An id with no row behaves like zero or a negative one: the context is empty, without even the
  // closing rule.
  EXPECT_EQ(_task_context(with_all + 1000), "");
}
