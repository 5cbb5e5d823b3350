// Artifacts of a session: the transcript scan, the allowed roots, text reading.
#include "workspace/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <thread>

#include "core/settings.h"
#include "support/test_env.h"
#include "engine/claude_cli.h"
#include "util/fs.h"
#include "workspace/agent_authoring.h"

namespace quillory {
namespace {

namespace tfs = std::filesystem;

json text_record(const std::string& text) {
  return {{"type", "assistant"},
          {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

json tool_record(const std::string& tool, const json& input) {
  return {{"type", "assistant"},
          {"message",
           {{"role", "assistant"},
            {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", tool}, {"input", input}}})}}}};
}

// Writes the session's transcript under the home's projects folder.
void write_transcript(const test::TestEnv& env, const std::string& sid, const std::vector<json>& records,
                      const std::string& project = "-work") {
  std::string text;
  for (auto& r : records) text += r.dump() + "\n";
  test::put(env.home() / ".claude" / "projects" / project / (sid + ".jsonl"), text);
}

std::vector<std::string> rels(const json& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e["rel"].get<std::string>());
  return out;
}

std::string real(const tfs::path& p) { return tfs::canonical(p).string(); }

TEST(ArtifactPattern, NamesInText) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"결과는 out/report.html 에 있습니다", {"out/report.html"}},
      {"see data.jsonl and a.HTM", {"data.json", "a.HTM"}},  // no boundary after the extension
      {"보고서_최종.md, 표.xlsx, 옛표.xls", {"보고서_최종.md", "표.xlsx", "옛표.xls"}},
      {"../up/x-1.v2.png!", {"../up/x-1.v2.png"}},
      {"run.sh build.py", {}},
      {"a.md.txt", {"a.md.txt"}},
      {"(docs/α.pdf)", {"docs/α.pdf"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentioned_paths(c.text), c.names);
  }
}

TEST(ArtifactKind, ByExtension) {
  EXPECT_EQ(artifact_kind("/a/b.HTML"), "html");
  EXPECT_EQ(artifact_kind("x.svg"), "image");
  EXPECT_EQ(artifact_kind("x.tsv"), "csv");
  EXPECT_EQ(artifact_kind("x.xls"), "xlsx");
  EXPECT_EQ(artifact_kind("x.json"), "text");
  EXPECT_EQ(artifact_kind("x.pdf"), "pdf");
  EXPECT_EQ(artifact_kind("x.sh"), "");
  EXPECT_EQ(artifact_kind("noext"), "");
}

TEST(Artifacts, WrittenAndNamedFilesInFirstMentionOrder) {
  test::TestEnv env;
  const tfs::path w = env.work();
  test::put(w / "report.html", "<h1>r</h1>");
  test::put(w / "data" / "표.csv", "a,b\n");
  test::put(w / "notes.md", "# n");
  test::put(w / "build.sh", "echo");
  test::put(w / "plain.md", "p");
  test::put(w / "projects" / "alpha" / "sub" / "deep.png", "png");
  test::put(w / "projects" / "alpha" / "summary.txt", "s");
  test::put(env.root() / "outside.md", "o");
  test::put(env.data() / "uploads" / "up.png", "u");
  write_transcript(env, "s1",
                   {
                       {{"type", "summary"}, {"summary", "x"}},
                       tool_record("Write", {{"file_path", (w / "report.html").string()}, {"content", "x"}}),
                       text_record("report.html 을 만들었고 data/표.csv 도 있습니다. missing.md 는 없음"),
                       tool_record("Read", {{"file_path", (w / "notes.md").string()}}),  // reading is not writing
                       tool_record("Edit", {{"file_path", (w / "build.sh").string()}}),  // no kind
                       text_record("../outside.md " + (env.root() / "outside.md").string()),
                       text_record("sub/deep.png, summary.txt, ./report.html"),
                       tool_record("NotebookEdit", {{"notebook_path", "notes.md"}}),
                       text_record(env.data().string() + "/uploads/up.png"),
                       {{"type", "user"}, {"message", {{"content", "plain.md"}}}},  // only text blocks name files
                   });
  json list = _artifacts("s1");
  EXPECT_EQ(rels(list), (std::vector<std::string>{"report.html", "data/표.csv", "projects/alpha/sub/deep.png",
                                                   "projects/alpha/summary.txt", "notes.md"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], (json{{"path", real(w / "report.html")},
                           {"rel", "report.html"},
                           {"name", "report.html"},
                           {"type", "html"},
                           {"ext", ".html"},
                           {"size", 10}}));
  EXPECT_EQ(list[1]["type"], "csv");
  EXPECT_EQ(_artifacts(""), json::array());
  EXPECT_EQ(_artifacts("no-such-session"), json::array());
  EXPECT_EQ(_artifacts("../-work/s1"), json::array());
}

TEST(Artifacts, MentionPrefixedWithTheWorkingFolderName) {
  test::TestEnv env;
  const tfs::path w = env.work();
  const std::string name = tfs::canonical(w).filename().string();
  test::put(w / "out" / "a.md", "a");
  test::put(w / "b.md", "b");
  test::put(w / "c.md", "c");
  write_transcript(env, "s2", {text_record("projects/" + name + "/out/a.md " + name + "/b.md /" + name + "/c.md")});
  // The last is absolute: it names /<name>/c.md itself, which does not exist.
  EXPECT_EQ(rels(_artifacts("s2")), (std::vector<std::string>{"out/a.md", "b.md"}));
}

TEST(Artifacts, LinksOutOfTheFolderAndFoldersAreNotArtifacts) {
  test::TestEnv env;
  const tfs::path w = env.work();
  test::put(env.root() / "secret.md", "s");
  tfs::create_symlink(env.root() / "secret.md", w / "link.md");
  tfs::create_directories(w / "dir.md");
  write_transcript(env, "s3", {text_record("link.md dir.md")});
  EXPECT_EQ(_artifacts("s3"), json::array());
}

TEST(Artifacts, NewestTranscriptOfSeveralCopies) {
  test::TestEnv env;
  test::put(env.work() / "old.md", "o");
  test::put(env.work() / "new.md", "n");
  write_transcript(env, "s4", {text_record("old.md")}, "-a");
  write_transcript(env, "s4", {text_record("new.md")}, "-b");
  auto older = tfs::file_time_type::clock::now() - std::chrono::hours(1);
  tfs::last_write_time(env.home() / ".claude" / "projects" / "-a" / "s4.jsonl", older);
  EXPECT_EQ(rels(_artifacts("s4")), (std::vector<std::string>{"new.md"}));
}

TEST(ResolveArtifact, Candidates) {
  test::TestEnv env;
  const tfs::path w = env.work();
  test::put(w / "top.md", "t");
  test::put(w / "projects" / "p1" / "r.md", "1");
  test::put(w / "projects" / "p2" / "r.md", "2");
  test::put(w / "projects" / "p2" / "x" / "deep.md", "d");
  const std::string base = real(w);
  EXPECT_EQ(_resolve_artifact("", base), std::nullopt);
  EXPECT_EQ(_resolve_artifact("././/top.md", base), real(w / "top.md"));
  EXPECT_EQ(_resolve_artifact("r.md", base), real(w / "projects" / "p1" / "r.md"));  // first project by name
  EXPECT_EQ(_resolve_artifact("deep.md", base), real(w / "projects" / "p2" / "x" / "deep.md"));
  test::put(env.root() / "top2.md", "outside");
  EXPECT_EQ(_resolve_artifact("x/../../top2.md", base), std::nullopt);
  // A project candidate may climb back into the folder: it is inside, so it counts.
  EXPECT_EQ(_resolve_artifact("x/../../../top.md", base), real(w / "top.md"));
  EXPECT_EQ(_resolve_artifact((w / "top.md").string(), base), real(w / "top.md"));
  EXPECT_EQ(_resolve_artifact(base, base), std::nullopt);
}

TEST(SafeArtifact, OnlyFilesInsideTheWorkingOrUploadsFolder) {
  test::TestEnv env;
  test::put(env.work() / ".claude" / "agents" / "a.md", "agent");
  test::put(env.data() / "uploads" / "u.txt", "u");
  test::put(env.root() / "out.txt", "o");
  EXPECT_EQ(_safe_artifact((env.work() / ".claude" / "agents" / "a.md").string()),
            real(env.work() / ".claude" / "agents" / "a.md"));
  EXPECT_EQ(_safe_artifact((env.data() / "uploads" / "u.txt").string()), real(env.data() / "uploads" / "u.txt"));
  EXPECT_EQ(_safe_artifact((env.root() / "out.txt").string()), std::nullopt);
  EXPECT_EQ(_safe_artifact((env.work() / ".." / "out.txt").string()), std::nullopt);
  EXPECT_EQ(_safe_artifact(env.work().string()), std::nullopt);
  EXPECT_EQ(_safe_artifact("relative.txt"), std::nullopt);
}

TEST(ReadTextfile, AllowedFilesOnly) {
  test::TestEnv env;
  test::put(env.work() / ".claude" / "agents" / "a.md", "에이전트\xff 본문");
  test::put(env.root() / "out.txt", "o");
  EXPECT_EQ(read_textfile((env.work() / ".claude" / "agents" / "a.md").string()), (json{{"text", "에이전트 본문"}}));
  EXPECT_EQ(read_textfile((env.work() / ".claude" / "agents" / "a.md").string(), 3), (json{{"text", "에이전"}}));
  EXPECT_EQ(read_textfile((env.root() / "out.txt").string()), (json{{"error", "파일을 찾을 수 없습니다."}}));
  EXPECT_EQ(read_textfile((env.work() / "none.md").string()), (json{{"error", "파일을 찾을 수 없습니다."}}));
}

TEST(EditableArtifact, Messages) {
  test::TestEnv env;
  const tfs::path w = env.work();
  for (auto name : {"a.md", "b.MARKDOWN", "c.txt", "d.htm", "e.html", "f.json", "g.py"}) test::put(w / name, "x");
  test::put(w / ".claude" / "agents" / "h.md", "x");
  test::put(w / "sub" / ".hidden" / "i.md", "x");
  test::put(env.data() / "uploads" / "j.md", "x");
  test::put(env.root() / "k.md", "x");
  const std::string NOT_INSIDE = "작업폴더 안의 파일이 아닙니다.";
  const std::string PROTECTED = "보호된(.) 경로는 편집할 수 없습니다.";
  const std::string KIND = "마크다운·텍스트·HTML 파일만 부분 수정할 수 있습니다.";
  struct Case {
    tfs::path path;
    std::string error;  // empty: editable
  };
  const Case cases[] = {
      {w / "a.md", ""},        {w / "b.MARKDOWN", ""},     {w / "c.txt", ""},
      {w / "d.htm", ""},       {w / "e.html", ""},         {w / "f.json", KIND},
      {w / "g.py", KIND},      {w / ".claude" / "agents" / "h.md", PROTECTED},
      {w / "sub" / ".hidden" / "i.md", PROTECTED},         {env.data() / "uploads" / "j.md", ""},
      {env.root() / "k.md", NOT_INSIDE},                   {w / "missing.md", NOT_INSIDE},
      {w / ".claude" / "agents" / "h.py", NOT_INSIDE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto [file, why] = _editable_artifact(c.path.string());
    EXPECT_EQ(why, c.error);
    EXPECT_EQ(file.has_value(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(backup_artifact(c.path.string()), (json{{"ok", false}, {"error", c.error}}));
      EXPECT_EQ(undo_artifact_edit(c.path.string()), (json{{"ok", false}, {"error", c.error}}));
    }
  }
  EXPECT_FALSE(tfs::exists(w / "g.py.zembak"));
}

TEST(BackupAndUndo, OneStepWithTimesKept) {
  test::TestEnv env;
  const tfs::path f = env.work() / "doc.md";
  test::put(f, "first");
  auto old_time = tfs::last_write_time(f) - std::chrono::hours(5);
  tfs::last_write_time(f, old_time);
  EXPECT_EQ(backup_artifact(f.string()), (json{{"ok", true}}));
  EXPECT_EQ(test::slurp(env.work() / "doc.md.zembak"), "first");
  EXPECT_EQ(tfs::last_write_time(env.work() / "doc.md.zembak"), old_time);
  test::put(f, "second");
  EXPECT_EQ(undo_artifact_edit(f.string()), (json{{"ok", true}}));
  EXPECT_EQ(test::slurp(f), "first");
  EXPECT_EQ(tfs::last_write_time(f), old_time);
  EXPECT_FALSE(tfs::exists(env.work() / "doc.md.zembak"));
  EXPECT_EQ(undo_artifact_edit(f.string()), (json{{"ok", false}, {"error", "되돌릴 백업이 없습니다."}}));
  EXPECT_EQ(test::slurp(f), "first");
}

TEST(BackupAndUndo, ABackupLinkIsReplacedNotWrittenThrough) {
  test::TestEnv env;
  const tfs::path f = env.work() / "doc.md";
  test::put(f, "mine");
  test::put(env.root() / "victim.txt", "keep");
  tfs::create_symlink(env.root() / "victim.txt", env.work() / "doc.md.zembak");
  EXPECT_EQ(backup_artifact(f.string()), (json{{"ok", true}}));
  EXPECT_EQ(test::slurp(env.root() / "victim.txt"), "keep");
  EXPECT_FALSE(tfs::is_symlink(env.work() / "doc.md.zembak"));
  EXPECT_EQ(test::slurp(env.work() / "doc.md.zembak"), "mine");
}

class RegionEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = (env.root() / "fake.log").string();
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    ::setenv("IS_SANDBOX", "1", 1);
  }
  void TearDown() override {
    set_one_shot_timeout_for_tests(0);
    for (const char* v : {"FAKE_CLAUDE_LOG", "FAKE_CLAUDE_SCENARIO", "IS_SANDBOX"}) ::unsetenv(v);
  }
  void use_named(const std::string& name) {
    ::setenv("FAKE_CLAUDE_SCENARIO", (std::string(QUILLORY_TEST_DIR) + "/fake-claude-scenarios/" + name).c_str(), 1);
  }
  void use_scenario(const json& sc) { ::setenv("FAKE_CLAUDE_SCENARIO", test::write_scenario(env.root(), sc).c_str(), 1); }
  test::TestEnv env;
  std::string log_;
};

TEST_F(RegionEdit, TheCliChangesTheSelectedPartAndUndoRestoresIt) {
  use_named("region_edit.json");
  const tfs::path f = env.work() / "보고서.md";
  const std::string original = "# 제목\n\n매출은 10% 늘었다.\n\n끝.\n";
  test::put(f, original);
  json r = edit_artifact_region(f.string(), "  매출은 10% 늘었다.  ", "\n# 제목 매출은 10% 늘었다. 끝.\n",
                                " 매출은 20% 늘었다. ", "haiku");
  EXPECT_EQ(r, (json{{"ok", true}, {"result", "선택한 부분을 지시한 글로 바꿨습니다."}}));
  EXPECT_EQ(test::slurp(f), "# 제목\n\n매출은 20% 늘었다.\n\n끝.\n");
  EXPECT_EQ(test::slurp(env.work() / "보고서.md.zembak"), original);

  auto runs = test::fake_log_lines(log_);
  ASSERT_EQ(runs.size(), 1u);
  const std::string path = real(f);
  const std::string prompt =
      "너는 문서 부분 수정기다. 아래 파일에서 '사용자가 선택한 부분'만 지시대로 고쳐라.\n"
      "절대 규칙:\n"
      "1) 선택한 부분(과 그 의미에 해당하는 곳)만 수정한다. 다른 부분·서식·구조·길이는 그대로 둔다.\n"
      "2) 파일을 직접 편집(Edit 도구)해 저장한다. 새 파일 생성·전체 재작성 금지.\n"
      "3) 선택 텍스트는 화면에 보이던 글자라 원본의 마크다운 기호/HTML 태그와 다를 수 있다. 원본에서 그 내용에 해당하는 "
      "위치를 찾아 최소 범위로 고쳐라.\n"
      "4) 끝나면 무엇을 어떻게 바꿨는지 딱 한 줄로 보고하라.\n\n"
      "[파일 경로]\n" + path + "\n\n"
      "[사용자가 선택한 부분(보이는 텍스트)]\n매출은 10% 늘었다.\n\n"
      "[선택 부분의 맥락]\n# 제목 매출은 10% 늘었다. 끝.\n\n"
      "[수정 지시]\n매출은 20% 늘었다.\n";
  EXPECT_EQ(runs[0]["prompt"], prompt);
  EXPECT_EQ(runs[0]["argv"], (json{"-p", prompt, "--output-format", "json", "--model", "haiku", "--permission-mode",
                                   "bypassPermissions", "--add-dir", WORKDIR()}));
  EXPECT_EQ(runs[0]["cwd"], WORKDIR());

  EXPECT_EQ(undo_artifact_edit(f.string()), (json{{"ok", true}}));
  EXPECT_EQ(test::slurp(f), original);
  EXPECT_EQ(undo_artifact_edit(f.string()), (json{{"ok", false}, {"error", "되돌릴 백업이 없습니다."}}));
}

TEST_F(RegionEdit, ContextIsCutAndLeftOutWhenEmpty) {
  use_scenario(json{{"reply", ""}});
  const tfs::path f = env.work() / "a.txt";
  test::put(f, "abc");
  std::string long_context(2500, 'x');
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", "  " + long_context, "do", "nonsense-model"),
            (json{{"ok", true}, {"result", "수정을 반영했습니다."}}));
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", " \n ", "do"), (json{{"ok", true}, {"result", "수정을 반영했습니다."}}));
  auto runs = test::fake_log_lines(log_);
  ASSERT_EQ(runs.size(), 2u);
  std::string p0 = runs[0]["prompt"], p1 = runs[1]["prompt"];
  EXPECT_NE(p0.find("[선택 부분의 맥락]\n" + std::string(2000, 'x') + "\n\n[수정 지시]\ndo\n"), std::string::npos);
  EXPECT_EQ(p0.find(std::string(2001, 'x')), std::string::npos);
  EXPECT_EQ(p1.find("[선택 부분의 맥락]"), std::string::npos);
  EXPECT_NE(p1.find("abc\n\n[수정 지시]\ndo\n"), std::string::npos);
  // A name that is no model family runs with the default model.
  EXPECT_EQ(runs[0]["argv"][5], _model_arg(run_settings().DEFAULT_MODEL));
}

TEST_F(RegionEdit, Refusals) {
  const tfs::path f = env.work() / "a.md";
  test::put(f, "abc");
  const json need = {{"ok", false}, {"error", "선택 영역과 수정 지시가 모두 필요합니다."}};
  EXPECT_EQ(edit_artifact_region(f.string(), " \n", "", "do"), need);
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", "", "  "), need);
  EXPECT_EQ(edit_artifact_region((env.work() / "x.py").string(), "a", "", "b"),
            (json{{"ok", false}, {"error", "작업폴더 안의 파일이 아닙니다."}}));
  set_claude_bin("claude");
  ::setenv("PATH", (env.root() / "empty").c_str(), 1);
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", "", "do"),
            (json{{"ok", false}, {"error", "claude 실행 파일을 찾을 수 없습니다."}}));
  EXPECT_FALSE(tfs::exists(env.work() / "a.md.zembak"));
  EXPECT_TRUE(test::fake_log_lines(log_).empty());
}

TEST_F(RegionEdit, FailuresKeepTheBackup) {
  const tfs::path f = env.work() / "a.md";
  test::put(f, "abc");
  struct Case {
    json scenario;
    std::string error;
  };
  const Case cases[] = {
      {{{"steps", {{{"stderr", "  boom\n"}}, {{"exit", 2}}}}}, "boom"},
      {{{"steps", {{{"exit", 3}}}}}, "수정 실패"},
      {{{"steps", {{{"stderr", std::string(400, 'e')}}, {{"exit", 1}}}}}, std::string(300, 'e')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    use_scenario(c.scenario);
    test::put(f, "abc");
    EXPECT_EQ(edit_artifact_region(f.string(), "abc", "", "do"), (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(test::slurp(env.work() / "a.md.zembak"), "abc");
  }
  // Past the time limit the CLI's group is ended.
  use_scenario(json{{"steps", {{{"hang", true}}}}});
  set_one_shot_timeout_for_tests(0.5);
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", "", "do"),
            (json{{"ok", false}, {"error", "실행 실패/시간초과: 시간 초과"}}));
  test::put(f, "changed");
  EXPECT_EQ(undo_artifact_edit(f.string()), (json{{"ok", true}}));
  EXPECT_EQ(test::slurp(f), "abc");
}

TEST_F(RegionEdit, AsRootWithoutTheSandboxTheCliRefusesVisibly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the CLI's root guard applies to root only";
  ::unsetenv("IS_SANDBOX");
  const tfs::path f = env.work() / "a.md";
  test::put(f, "abc");
  EXPECT_EQ(edit_artifact_region(f.string(), "abc", "", "do"),
            (json{{"ok", false},
                  {"error", "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"}}));
}

TEST_F(RegionEdit, EditsOfOneFileTakeTurns) {
  // Each edit appends its own mark through the real edit tool; taking turns means the second
  // backs up what the first left, so undo goes back exactly one edit.
  use_scenario(json::parse(R"J({"steps": [
      {"read": {"file_path": {"from_prompt": "\\[파일 경로\\]\\n(.+)"}}},
      {"sleep": 0.3},
      {"edit": {"file_path": {"from_prompt": "\\[파일 경로\\]\\n(.+)"}, "old_string": "END",
                "new_string": {"from_prompt": "\\[수정 지시\\]\\n(.+)\\n"}}}],
    "reply": "ok"})J"));
  const tfs::path f = env.work() / "a.md";
  test::put(f, "END");
  std::thread t1([&] { edit_artifact_region(f.string(), "END", "", "A END"); });
  std::thread t2([&] { edit_artifact_region(f.string(), "END", "", "B END"); });
  t1.join();
  t2.join();
  std::string now = test::slurp(f), bak = test::slurp(env.work() / "a.md.zembak");
  // Whichever went first: the backup holds its result, not the text both started from.
  if (bak == "A END") EXPECT_EQ(now, "A B END");
  else EXPECT_EQ(bak + " / " + now, "B END / B A END");
}

// Workbook parts written into a zip archive, as a spreadsheet program leaves them.
void write_zip(const tfs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

const std::string NS = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

TEST(ColIdx, Letters) {
  EXPECT_EQ(col_idx("A1"), 0);
  EXPECT_EQ(col_idx("Z9"), 25);
  EXPECT_EQ(col_idx("AA10"), 26);
  EXPECT_EQ(col_idx("c3"), 2);
  EXPECT_EQ(col_idx(""), 0);
  EXPECT_EQ(col_idx("12"), 0);
  EXPECT_GT(col_idx("ZZZZZZZZZZZZZZZZZZZZ1"), 16384);  // no overflow into the negative
}

TEST(ReadXlsx, CellsOfTheFirstSheet) {
  test::TestEnv env;
  const tfs::path f = env.work() / "표.xlsx";
  // A row of 70 cells, A to BR.
  std::string wide;
  for (int i = 0; i < 70; ++i) {
    std::string ref = i < 26 ? std::string(1, static_cast<char>('A' + i))
                             : std::string(1, static_cast<char>('A' + i / 26 - 1)) + static_cast<char>('A' + i % 26);
    wide += "<c r=\"" + ref + "4\"><v>" + std::to_string(i) + "</v></c>";
  }
  write_zip(f, {
      {"[Content_Types].xml", "<Types/>"},
      {"xl/sharedStrings.xml", "<sst " + NS + " count=\"3\"><si><t>이름</t></si><si><r><t>부분</t></r><r><t xml:space=\"preserve\"> 둘</t></r></si>"
                               "<si><t>셋</t><rPh><t>ignored?</t></rPh></si></sst>"},
      {"xl/worksheets/sheet2.xml", "<worksheet " + NS + "><sheetData><row><c r=\"A1\"><v>other</v></c></row></sheetData></worksheet>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet " + NS + "><sheetData>"
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>인라인</t></is></c></row>"
       "<row r=\"2\"><c r=\"C2\"><v>3.5</v></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>9</v></c><c r=\"B3\" t=\"s\"><v>x</v></c><c r=\"B3\"><v>later</v></c><c r=\"D3\"/><c><f>1+1</f><v>2</v></c></row>"
       "<row r=\"4\">" + wide + "</row>"
       "<row r=\"5\"/>"
       "</sheetData></worksheet>"},
  });
  json r = read_xlsx(f.string());
  ASSERT_TRUE(r.contains("rows")) << r.dump();
  const json& rows = r["rows"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (json{"이름", "부분 둘", "인라인"}));
  EXPECT_EQ(rows[1], (json{"", "", "3.5"}));
  // Out-of-range and non-numeric shared-string indexes stay raw; a later cell of the same
  // column wins; a cell without a reference is column A.
  EXPECT_EQ(rows[2], (json{"2", "later", "", ""}));
  ASSERT_EQ(rows[3].size(), 60u);
  EXPECT_EQ(rows[3][59], "59");
  EXPECT_EQ(rows[4], (json{""}));
  // The same workbook read from memory.
  EXPECT_EQ(read_xlsx_bytes(read_file(f).value())["rows"][0], rows[0]);

  json cut = read_xlsx(f.string(), 2, 2);
  EXPECT_EQ(cut["rows"], json::array({json{"이름", "부분 둘"}, json{"", ""}}));
}

TEST(ReadXlsx, SharedStringsWithPhoneticRunsConcatenateEveryT) {
  test::TestEnv env;
  const tfs::path f = env.work() / "p.xlsx";
  write_zip(f, {{"xl/sharedStrings.xml", "<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:si><x:t>漢</x:t><x:rPh><x:t>かん</x:t></x:rPh></x:si></x:sst>"},
                {"xl/worksheets/sheet1.xml", "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData><x:row><x:c r=\"B1\" t=\"s\"><x:v>0</x:v></x:c><other:c xmlns:other=\"urn:x\" r=\"A1\"><other:v>no</other:v></other:c></x:row></x:sheetData></x:worksheet>"}});
  EXPECT_EQ(read_xlsx(f.string()), (json{{"rows", json::array({json{"", "漢かん"}})}}));
}

TEST(ReadXlsx, Failures) {
  test::TestEnv env;
  // The binary format of older versions (an OLE compound file) is listed but not read.
  const tfs::path xls = env.work() / "old.xls";
  test::put(xls, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
  EXPECT_EQ(artifact_kind(xls.string()), "xlsx");
  json r = read_xlsx(xls.string());
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("읽기 실패: ", 0), 0u) << r.dump();

  const tfs::path bad = env.work() / "bad.xlsx";
  write_zip(bad, {{"xl/worksheets/sheet1.xml", "<worksheet><row>"}});
  r = read_xlsx(bad.string());
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("읽기 실패: ", 0), 0u) << r.dump();

  // A small archive that unpacks to more than any preview needs is not unpacked.
  const tfs::path bomb = env.work() / "bomb.xlsx";
  {
    const std::string huge = "<worksheet " + NS + ">" + std::string(101u * 1024 * 1024, ' ') + "</worksheet>";
    write_zip(bomb, {{"xl/worksheets/sheet1.xml", huge}});
  }
  ASSERT_LT(tfs::file_size(bomb), 1024u * 1024);
  EXPECT_EQ(read_xlsx(bomb.string()), (json{{"error", "읽기 실패: xl/worksheets/sheet1.xml: too large"}}));

  const tfs::path none = env.work() / "none.xlsx";
  write_zip(none, {{"xl/workbook.xml", "<workbook/>"}});
  EXPECT_EQ(read_xlsx(none.string()), (json{{"rows", json::array()}}));

  test::put(env.root() / "out.xlsx", "x");
  EXPECT_EQ(read_xlsx((env.root() / "out.xlsx").string()), (json{{"error", "파일을 찾을 수 없습니다."}}));
}

}  // namespace
}  // namespace quillory
