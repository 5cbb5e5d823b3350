// Artifact and file routes through the real server: answers, status codes, body limits and
// the streamed region edit.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::put;
using test::slurp;

// env is declared before api, so the folders and settings exist before the server is made and
// outlive it on destruction.
class ArtifactFileRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("IS_SANDBOX", "1", 1); }
  // The region edit test sets the scenario in this very process, so it is cleared here for the
  // tests that follow.
  void TearDown() override {
    for (const char* v : {"IS_SANDBOX", "FAKE_CLAUDE_SCENARIO"}) ::unsetenv(v);
  }
  // Resolves symbolic links to get the path in its final form. canonical() throws for a missing
  // file, so the file has to be written first.
  std::string real(const fs::path& p) { return fs::canonical(p).string(); }
  // Percent-encodes slashes and Korean text so that they survive in a query string.
  std::string q(const std::string& s) { return httplib::detail::encode_query_param(s); }

  test::TestEnv env;
  test::Api api;
};

TEST_F(ArtifactFileRoutes, Uploads) {
  auto r = api.post("/api/upload", {{"data", "data:text/plain;base64,7ZWc6riA"}, {"name", "메모 1.txt"}});
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body["path"].is_string()) << r.body.dump();
  EXPECT_EQ(slurp(r.body["path"].get<std::string>()), "한글");

  r = api.post("/api/upload", {{"data", "data:text/plain;base64,aGk="}, {"name", "x.exe"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (json{{"error", "지원하지 않는 형식입니다 (.exe). 이미지·텍스트·PDF만 가능합니다."}}));
  // Four ways to be unusable: five base64 characters, which is no multiple of four; a data URL
  // without the base64 marker; no data at all; and data that is not a string. The same error
  // answers each of them.
  for (const json& body : {json{{"data", "data:image/png;base64,abcde"}}, json{{"data", "data:image/png,hello"}},
                           json::object(), json{{"data", 5}}}) {
    SCOPED_TRACE(body.dump());
    r = api.post("/api/upload", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"error", "bad file"}}));
  }
  // A well-formed URL with an empty payload gets the size message, not "bad file".
  r = api.post("/api/upload", {{"data", "data:image/png;base64,"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (json{{"error", "파일이 너무 큽니다 (30MB 이하)."}}));

  // Larger than a JSON route may take, within what an upload may be.
  std::string big = "data:text/plain;base64," + std::string(12 * 1024 * 1024, 'A');
  r = api.post("/api/upload", {{"data", big}, {"name", "big.txt"}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  // Four base64 characters carry three bytes, so 12 MiB of text decode to 9 MiB.
  EXPECT_EQ(fs::file_size(r.body["path"].get<std::string>()), 9u * 1024 * 1024);
}

TEST_F(ArtifactFileRoutes, ArtifactsTextCellsAndCompletion) {
  put(env.work() / "report.md", "# 보고");
  // The file name s1.jsonl matches session=s1 in the request below, and the assistant text in it
  // mentions report.md, the file just written to the work folder.
  put(env.home() / ".claude" / "projects" / "-w" / "s1.jsonl",
      json{{"type", "assistant"},
           {"message", {{"content", json::array({{{"type", "text"}, {"text", "report.md 완성"}}})}}}}
              .dump() +
          "\n");
  auto r = api.get("/api/artifacts?session=s1");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0]["rel"], "report.md");
  EXPECT_EQ(api.get("/api/artifacts").body, json::array());

  const std::string path = real(env.work() / "report.md");
  EXPECT_EQ(api.get("/api/filetext?path=" + q(path)).body, (json{{"text", "# 보고"}}));
  // The refusal comes with status 200 and an error in the body, so a client has to look at the
  // body and not at the status.
  r = api.get("/api/filetext?path=" + q("/etc/passwd"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"error", "파일을 찾을 수 없습니다."}}));
  // rfind with position 0 tests for a prefix. The route is given a Markdown file, so a read error
  // is expected, and the detail after the prefix is left open.
  EXPECT_EQ(api.get("/api/xlsx?path=" + q(path)).body["error"].get<std::string>().rfind("읽기 실패: ", 0), 0u);

  // Upper-case REP finds report.md, so the match ignores case.
  EXPECT_EQ(api.get("/api/files?q=REP").body, json::array({"report.md"}));
  env.add_card({{"title", "보고서 카드"}});
  r = api.get("/api/card-search?q=" + q("보고"));
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0]["title"], "보고서 카드");
}

TEST_F(ArtifactFileRoutes, StreamedRegionEditBackupAndUndo) {
  const fs::path f = env.work() / "page.html";
  put(f, "<p>안녕</p>");
  const std::string path = real(f);
  ::setenv("FAKE_CLAUDE_SCENARIO", (std::string(QUILLORY_TEST_DIR) + "/fake-claude-scenarios/region_edit.json").c_str(), 1);
  // Goes through the raw server because the reply is a stream of JSON lines and not one document.
  test::Reply raw = api.server().post("/api/artifacts/edit",
                                      {{"path", path}, {"selected", "안녕"}, {"instruction", "반가워"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Content-Type").rfind("application/x-ndjson", 0), 0u);
  std::string last;
  // Splitting leaves an empty piece after a closing newline, so blank pieces are skipped to reach
  // the final event.
  for (auto& l : split(raw.body, '\n'))
    if (!trim(l).empty()) last = l;
  EXPECT_EQ(parse_json_or(last), (json{{"ok", true}, {"result", "선택한 부분을 지시한 글로 바꿨습니다."}}));
  EXPECT_EQ(slurp(f), "<p>반가워</p>");

  auto r = api.post("/api/artifacts/undo", {{"path", path}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  EXPECT_EQ(slurp(f), "<p>안녕</p>");
  // The first undo used up the backup made by the edit, so a second one finds nothing to restore
  // and leaves the file alone.
  r = api.post("/api/artifacts/undo", {{"path", path}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "되돌릴 백업이 없습니다."}}));
  r = api.post("/api/artifacts/backup", {{"path", path}});
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  r = api.post("/api/artifacts/backup", json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "작업폴더 안의 파일이 아닙니다."}}));
}

TEST_F(ArtifactFileRoutes, DesktopRoutesRefuseOtherPaths) {
  // Each of the three routes gets a path outside the work folder and must answer ok:false with
  // status 200.
  for (const char* route : {"/api/reveal", "/api/openfile", "/api/copy"}) {
    SCOPED_TRACE(route);
    auto r = api.post(route, {{"path", "/etc/passwd"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"ok", false}}));
  }
  auto r = api.post("/api/clipboard-image");
  EXPECT_EQ(r.status, 200);
  // Checked before the value is read, because operator[] on a json object that is not const
  // inserts null for a missing key, and the next check would then pass by accident.
  EXPECT_TRUE(r.body.contains("path")) << r.body.dump();
  EXPECT_TRUE(r.body["path"].is_null());
}

}  // namespace
}  // namespace quillory
