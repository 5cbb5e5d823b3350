// Artifacts of a session: the transcript scan, the allowed roots, text reading.
#include "workspace/artifacts.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/test_env.h"
#include "util/fs.h"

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

}  // namespace
}  // namespace quillory
