// Calls to outside services (against a loopback stand-in) and the progress relay of installers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/stand_in.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/progress.h"

namespace quillory {
namespace {

FetchRequest at(const std::string& url, double timeout_s = 15) {
  FetchRequest r;
  r.url = url;
  r.timeout_s = timeout_s;
  return r;
}

TEST(OutsideUrl, OnlyHttpsOrLoopbackHttpIsCalled) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://api.example.com/v1/x", true},
      {"http://127.0.0.1:9/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:8080/x", true},
      {"http://api.example.com/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com:99999/", false},
      {"example.com", false},
  };
  for (const auto& r : rows) EXPECT_EQ(outside_url_problem(r.url).empty(), r.allowed) << r.url;
  FetchResult refused = http_fetch(at("http://api.example.com/x"));
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("plain http 거부"), std::string::npos);
}

TEST(OutsideFetch, SendsHeadersAndBodyFollowsRedirectsAndKeepsErrorStatuses) {
  test::StandIn s;
  s.on("POST", "/token", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content("{\"auth\":\"" + q.get_header_value("Authorization") + "\",\"body\":" + q.body + "}",
                  "application/json");
  });
  s.on("GET", "/old", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/new?x=1");
  });
  s.reply("GET", "/new", 200, "moved here", "text/plain");
  s.reply("GET", "/limited", 429, "{\"error\":\"slow down\"}");
  s.on("GET", "/away", [](const httplib::Request&, httplib::Response& r) {
    r.status = 301;
    r.set_header("Location", "http://example.com/elsewhere");
  });

  FetchRequest post = at(s.base() + "/token");
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer k"}};
  post.body = "{\"a\":1}";
  post.content_type = "application/json";
  FetchResult t = http_fetch(post);
  ASSERT_TRUE(t.ok()) << t.error;
  EXPECT_EQ(t.body, "{\"auth\":\"Bearer k\",\"body\":{\"a\":1}}");
  EXPECT_EQ(t.headers["content-type"], "application/json");

  FetchResult m = http_fetch(at(s.base() + "/old"));
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "moved here");

  FetchResult l = http_fetch(at(s.base() + "/limited"));
  EXPECT_EQ(l.status, 429);
  EXPECT_FALSE(l.ok());
  EXPECT_EQ(l.body, "{\"error\":\"slow down\"}");

  // A redirect to plain http elsewhere is refused like a plain address would be.
  FetchResult a = http_fetch(at(s.base() + "/away"));
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.error.find("plain http 거부"), std::string::npos);

  FetchResult none = http_fetch(at("http://127.0.0.1:1/x", 2));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.error, "서버에 연결할 수 없습니다") << "the user reads why, in Korean";
}

TEST(OutsideUrl, ARedirectFromHttpsNeverLeadsToPlainHttp) {
  struct Row {
    const char* from;
    const char* to;
    bool allowed;
  } rows[] = {
      {"https://api.example.com/a", "https://other.example.com/b", true},
      {"https://api.example.com/a", "http://api.example.com/b", false},
      {"https://api.example.com/a", "http://127.0.0.1:8787/api/claude-logout", false},
      {"https://api.example.com/a", "http://localhost/x", false},
      {"http://127.0.0.1:9/a", "http://127.0.0.1:10/b", true},
      {"http://127.0.0.1:9/a", "https://api.example.com/b", true},
      {"http://127.0.0.1:9/a", "http://api.example.com/b", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(outside_redirect_problem(r.from, r.to).empty(), r.allowed) << r.from << " -> " << r.to;
  EXPECT_NE(outside_redirect_problem("https://a.example.com/", "http://127.0.0.1/").find("plain http 거부"),
            std::string::npos);
}

TEST(OutsideFetch, CredentialsStayWithTheOriginTheCallerNamed) {
  test::StandIn named, other;
  named.on("GET", "/away", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", other.base() + "/land");
  });
  named.on("GET", "/here", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/land");
  });
  named.reply("GET", "/land", 200, "same");
  other.reply("GET", "/land", 200, "other");

  for (const char* path : {"/away", "/here"}) {
    FetchRequest q = at(named.base() + path);
    q.headers = {{"Authorization", "Bearer secret-token"}, {"Cookie", "s=1"}, {"User-Agent", "ua"}};
    FetchResult r = http_fetch(q);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error;
  }
  auto last = [](const test::StandIn& s) { return s.seen().back(); };
  EXPECT_EQ(last(other).path, "/land");
  EXPECT_EQ(last(other).header("Authorization"), "") << "another origin gets no token";
  EXPECT_EQ(last(other).header("Cookie"), "");
  EXPECT_EQ(last(other).header("User-Agent"), "ua");
  EXPECT_EQ(last(named).path, "/land");
  EXPECT_EQ(last(named).header("Authorization"), "Bearer secret-token") << "the same origin keeps it";
  EXPECT_EQ(last(named).header("Cookie"), "s=1");
}

TEST(OutsideFetch, DownloadWritesTheFileReportsProgressAndLeavesNothingOnFailure) {
  auto dir = std::filesystem::temp_directory_path() / ("outside-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test::StandIn s;
  std::string blob(300000, 'x');
  s.reply("GET", "/file.bin", 200, blob, "application/octet-stream");
  s.reply("GET", "/missing", 404, "not here", "text/plain");
  std::string dest = (dir / "f.part").string();

  uint64_t last = 0, total = 0;
  FetchResult ok = http_download(at(s.base() + "/file.bin"), dest, [&](uint64_t got, uint64_t all) {
    last = got;
    total = all;
    return true;
  });
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(read_file(dest).value_or(""), blob);
  EXPECT_EQ(last, blob.size());
  EXPECT_EQ(total, blob.size());

  FetchResult miss = http_download(at(s.base() + "/missing"), dest);
  EXPECT_EQ(miss.status, 404);
  EXPECT_FALSE(std::filesystem::exists(dest));

  FetchResult stopped = http_download(at(s.base() + "/file.bin"), dest, [](uint64_t, uint64_t) { return false; });
  EXPECT_FALSE(stopped.ok());
  EXPECT_FALSE(std::filesystem::exists(dest));
  std::filesystem::remove_all(dir);
}

TEST(Progress, RelaysLinesCutTo200WithTicksAndStopsWhenTheReaderIsGone) {
  set_progress_tick_interval(0.2);
  ProcessOptions o;
  o.merge_stderr = true;
  o.argv = {"sh", "-c", "echo 'first  '; echo; printf '%0300d\\n' 0 >&2; sleep 0.7; echo last"};
  auto p = Process::spawn(o);
  std::vector<json> lines;
  EXPECT_TRUE(relay_progress(*p, [&](const json& j) {
    lines.push_back(j);
    return true;
  }));
  p->wait();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], progress_log("first"));
  EXPECT_EQ(lines[1], progress_log(std::string(200, '0')));
  EXPECT_EQ(lines[2], json({{"type", "tick"}}));
  EXPECT_EQ(lines.back(), progress_log("last"));

  ProcessOptions qo;
  qo.argv = {"sh", "-c", "echo a; echo b; sleep 30"};
  auto q = Process::spawn(qo);
  int n = 0;
  EXPECT_FALSE(relay_progress(*q, [&](const json&) { return ++n < 1; }));
  EXPECT_EQ(n, 1);
  set_progress_tick_interval(8);
}

}  // namespace
}  // namespace quillory
