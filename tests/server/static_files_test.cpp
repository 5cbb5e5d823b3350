// Page files, uploads, previews of working-folder files and the main page.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "server/static_files.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::put;
using test::Reply;
using test::Server;

// Puts real files on disk, requests them over HTTP and compares bytes, types and headers, both for
// /static with its uploads folder and for /view, which previews the working folder. Most path
// tests place a real file where an escaping request would land, so a 404 there means refusal and
// not mere absence. The main page is tested twice, as a plain function on strings and through the
// server with a custom file added and removed. The environment is the first member because the
// server and the uploads path depend on it.
class Files : public ::testing::Test {
 protected:
  test::TestEnv env;
  Server srv;
  fs::path uploads = paths().UPLOADS_DIR;
};

TEST_F(Files, StaticTypesFromUploads) {
  // The extension decides the type whatever its case, as a.PNG shows. HTML gets the same generic
  // type as a file with no extension, so an uploaded page is not offered as text/html.
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.js", "application/javascript"}, {"a.css", "text/css"},   {"a.json", "application/json"},
      {"a.PNG", "image/png"},             {"a.jpg", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},             {"a.svg", "image/svg+xml"}, {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},          {"a.woff2", "font/woff2"},  {"a.html", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (auto& c : cases) {
    // The NUL and the 0xff byte show that content passes through unaltered: handling it as a C
    // string would cut it short, and 0xff is not valid UTF-8. The NUL is added as a one-character
    // string because a literal would end there.
    std::string body = std::string("data of ") + c.name + std::string(1, '\0') + "\xff";
    put(uploads / c.name, body);
    Reply r = srv.get(std::string("/static/uploads/") + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox allow-scripts allow-popups allow-forms allow-downloads");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // Names are percent-decoded.
  put(uploads / "붙여넣기 1.png", "png");
  EXPECT_EQ(srv.get("/static/uploads/%EB%B6%99%EC%97%AC%EB%84%A3%EA%B8%B0%201.png").body, "png");
}

TEST_F(Files, PageFilesAreNotSandboxed) {
  Reply r = srv.get("/static/index.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *read_file(fs::path(paths().STATIC) / "index.html"));
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r.has("Content-Security-Policy"));
}

TEST_F(Files, StaticStaysInsideItsRoots) {
  // These two files sit just outside the uploads folder, one level and more above it, so the
  // climbing paths below aim at something that exists.
  put(paths().DATA_DIR + "/secret.txt", "secret");
  put(env.root() / "secret.txt", "secret");
  fs::create_directories(uploads / "dir");
  put(uploads / "a.png", "png");
  // Shows that ordinary uploads are served, so the refusals below are not caused by a broken
  // route.
  EXPECT_EQ(srv.get("/static/uploads/a.png").status, 200);
  // A run is given the uploads folder: a link it plants there must not lead out of it.
  fs::create_symlink("/etc/passwd", uploads / "pw.txt");
  fs::create_symlink(env.root() / "secret.txt", uploads / "secret.png");
  // A link to a folder: the name requested through it looks as if it were inside, and only
  // resolving the link shows otherwise.
  fs::create_symlink(env.root(), uploads / "up");
  // The target lies in the other served root, yet the link is still refused: a file must stay
  // within the root it was asked from.
  fs::create_symlink(fs::path(paths().STATIC) / "index.html", uploads / "page.js");
  fs::create_symlink(uploads / "missing.png", uploads / "dangling.png");
  // A link that stays inside the root still works.
  fs::create_symlink(uploads / "a.png", uploads / "same.png");
  EXPECT_EQ(srv.get("/static/uploads/same.png").body, "png");
  // The paths climb with plain and encoded dots, go through links, name folders or hide a NUL
  // before a second extension. The double slash matters because joining an absolute path with
  // std::filesystem drops the left side: "/u" joined with "/etc/passwd" is "/etc/passwd".
  for (std::string p : {"/static/uploads/pw.txt", "/static/uploads/secret.png", "/static/uploads/up/secret.txt",
                        "/static/uploads/page.js", "/static/uploads/dangling.png","/static/../app", "/static/../CMakeLists.txt", "/static/..%2Fconsole_config.json",
                        "/static/uploads/../secret.txt", "/static/uploads/../../secret.txt",
                        "/static/uploads/..%2F..%2Fsecret.txt", "/static/uploads/%2e%2e/secret.txt",
                        "/static/uploads/dir", "/static/uploads/", "/static/", "/static/uploads/missing.png",
                        "/static/uploads/a.png%00.js", "/static/uploads//etc/passwd", "/static//etc/passwd"}) {
    Reply r = srv.get(p);
    EXPECT_EQ(r.status, 404) << p;
    // Refused and missing files get the same answer, so a reply does not reveal what exists
    // outside.
    EXPECT_EQ(r.data(), json({{"error", "not found"}})) << p;
  }
}

// Adds the working folder, which is read after the base class has set up the environment.
class View : public Files {
 protected:
  fs::path work = WORKDIR();
};

TEST_F(View, TypesAndCharsets) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"r.md", "text/plain; charset=utf-8"},   {"r.txt", "text/plain; charset=utf-8"},
      {"r.csv", "text/plain; charset=utf-8"},  {"r.py", "text/plain; charset=utf-8"},
      {"r.js", "text/plain; charset=utf-8"},   {"r.html", "text/html; charset=utf-8"},
      {"r.HTM", "text/html; charset=utf-8"},   {"r.css", "text/css; charset=utf-8"},
      {"r.json", "application/json; charset=utf-8"}, {"r.svg", "image/svg+xml; charset=utf-8"},
      {"r.png", "image/png"},                  {"r.jpg", "image/jpeg"},
      {"r.gif", "image/gif"},                  {"r.webp", "image/webp"},
      {"r.pdf", "application/pdf"},
  };
  for (auto& c : cases) {
    put(work / "reports" / c.name, std::string("보고서 ") + c.name);
    Reply r = srv.get(std::string("/view?path=reports/") + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, std::string("보고서 ") + c.name);
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_FALSE(r.has("Cache-Control")) << c.name;
    EXPECT_EQ(r.header("Content-Security-Policy"), UNTRUSTED_CSP) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_FALSE(r.has("X-Frame-Options")) << "previews are shown in frames";
  }
  // The file exists, so this refusal is about its type, and its message differs from the one for
  // paths that are not allowed.
  put(work / "report.docx", "x");
  EXPECT_EQ(srv.get("/view?path=report.docx").data(), json({{"error", "unsupported type"}}));
  EXPECT_EQ(srv.get("/view?path=report.docx").status, 404);
}

TEST_F(View, NamesAreDecodedTwice) {
  put(work / "100% done.md", "all");
  put(work / "한 글.md", "korean");
  // The first decoding turns "100%2525%20done.md" into "100%25 done.md" and the second into "100%
  // done.md". The next name is encoded once with "+" for a space and survives the second pass
  // because it then holds no percent sign.
  EXPECT_EQ(srv.get("/view?path=100%2525%20done.md").body, "all");
  EXPECT_EQ(srv.get("/view?path=%ED%95%9C+%EA%B8%80.md").body, "korean");
}

TEST_F(View, OnlyVisibleFilesInsideTheWorkingFolder) {
  put(work / ".git" / "config", "[core]");
  put(work / "a" / ".env", "KEY=1");
  put(work / ".hidden" / "r.md", "hidden");
  put(work / "a" / "ok.md", "fine");
  put(env.root() / "outside.md", "outside");
  // A link must pass on both sides: link-out.md and link-hidden.md look fine but lead to forbidden
  // targets, while .dot-link.md leads to a visible file under a hidden name.
  fs::create_symlink(env.root() / "outside.md", work / "link-out.md");
  fs::create_symlink(work / ".hidden" / "r.md", work / "link-hidden.md");
  fs::create_symlink(work / "a" / "ok.md", work / ".dot-link.md");
  fs::create_symlink(env.root(), work / "up");
  // The empty path, an absolute path, a folder and a missing file are refused with the same words
  // as hidden files.
  for (std::string q : std::vector<std::string>{"", ".git/config", "a/.env", ".hidden/r.md", "link-out.md", "link-hidden.md", ".dot-link.md",
                        "up/outside.md", "../outside.md", "a/../../outside.md", env.root().string() + "/outside.md",
                        "a", "missing.md", "a/ok.md%00.png"}) {
    Reply r = srv.get("/view?path=" + q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.data(), json({{"error", "not allowed"}})) << q;
  }
  EXPECT_EQ(srv.get("/view").data(), json({{"error", "not allowed"}}));
  EXPECT_EQ(srv.get("/view?path=a/ok.md").body, "fine");
  // Dot segments are resolved before the hidden-name rule applies, so "." and ".." do not count as
  // hidden when the result stays inside.
  EXPECT_EQ(srv.get("/view?path=./a/../a/ok.md").body, "fine");
}

TEST(MainPage, InsertsBeforeTheFirstMarkers) {
  std::string css = "body{color:red}", js = "console.log(1)";
  // Styles go before the first </head> and the script before the first </body>; the later copies
  // stay as they are.
  EXPECT_EQ(main_page_html("<head></head><body></body></head></body>", &css, &js),
            "<head><style>body{color:red}</style></head><body><script>console.log(1)</script></body></head></body>");
  // Without a marker there is no place to insert, so the page is returned unchanged. A null
  // pointer below likewise means nothing to insert.
  EXPECT_EQ(main_page_html("<p>no markers</p>", &css, &js), "<p>no markers</p>");
  EXPECT_EQ(main_page_html("<head></head><body></body>", nullptr, &js), "<head></head><body><script>console.log(1)</script></body>");
  EXPECT_EQ(main_page_html("<head></head><body></body>", nullptr, nullptr), "<head></head><body></body>");
}

TEST_F(Files, MainPageReadsCustomFilesOnEveryRequest) {
  std::string page = *read_file(fs::path(paths().STATIC) / "index.html");
  Reply plain = srv.get("/");
  EXPECT_EQ(plain.body, page);
  EXPECT_EQ(plain.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(plain.header("Cache-Control"), "no-store");
  // The server is already running and has served the page once, so the new style shows up only if
  // the file is read per request.
  put(paths().DATA_DIR + "/custom.css", ".x{}");
  Reply styled = srv.get("/index.html");
  auto head = page.find("</head>");
  // Mirrors the insertion rule, so the test holds whether or not the real page has a </head>.
  if (head == std::string::npos) {
    EXPECT_EQ(styled.body, page);
  } else {
    EXPECT_EQ(styled.body, page.substr(0, head) + "<style>.x{}</style>" + page.substr(head));
  }
  fs::remove(paths().DATA_DIR + "/custom.css");
  EXPECT_EQ(srv.get("/").body, page);
}

TEST_F(Files, PetPage) {
  auto pet = read_file(fs::path(paths().STATIC) / "pet.html");
  Reply r = srv.get("/pet?win=1");
  // The pet page may be absent from the static folder; then the route must answer 404.
  if (!pet) {
    EXPECT_EQ(r.status, 404);
    return;
  }
  EXPECT_EQ(r.body, *pet);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quillory
