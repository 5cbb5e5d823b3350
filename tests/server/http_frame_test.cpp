// The HTTP frame: methods, request bodies, answers, failures and the route index.
#include <gtest/gtest.h>

#include <fstream>

#include "server/http.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::put;
using test::Reply;
using test::Server;

// Test routes that echo what the frame hands them.
std::vector<Route> echo_post() {
  return {
      {Match::Exact, "/t/echo", "", false, [](Ctx& c) { c.send_json({{"body", c.body}, {"id", c.path_id()}}); }},
      {Match::Exact, "/t/throw", "", false, [](Ctx&) -> void { throw std::runtime_error("boom"); }},
      {Match::Exact, "/t/local", "", true, [](Ctx& c) { c.send_json({{"ok", true}}); }},
  };
}
std::vector<Route> echo_get() {
  return {
      {Match::Exact, "/t/query", "", false, [](Ctx& c) { c.send_json({{"q", c.query("q", "none")}, {"path", c.path}}); }},
      {Match::Exact, "/t/throw", "", false, [](Ctx&) -> void { throw std::runtime_error("boom"); }},
      {Match::Exact, "/t/stream", "", false,
       [](Ctx& c) { c.send_streamed_json([] { return json{{"done", true}}; }); }},
  };
}

// `{"x": [[…]]}` with `depth` levels in all, the object counted.
std::string nested(size_t depth) {
  return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Resident memory of this process (the server runs in it), in kB.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class Frame : public ::testing::Test {
 protected:
  test::TestEnv env;
  Server srv{echo_get(), echo_post()};
};

TEST_F(Frame, OnlyGetAndPostAreServed) {
  for (std::string method : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    // Without a body and with one: either way 501, and the connection is closed after it so
    // an unread body is never taken for the next request.
    for (std::string body : {std::string(), std::string("{\"a\":1}")}) {
      std::string req = method + " /api/config HTTP/1.1\r\nHost: " + srv.host() + "\r\n";
      // A HEAD answer has no body to end the connection with; the client ends it.
      if (method == "HEAD") req += "Connection: close\r\n";
      if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      req += "\r\n" + body;
      std::string out = srv.raw(req);
      EXPECT_EQ(out.rfind("HTTP/1.1 501", 0), 0u) << method << " " << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << method;
    }
  }
}

TEST_F(Frame, PostBodies) {
  struct Case {
    std::string name, raw_body;
    json expect;
  } cases[] = {
      {"object", R"({"a": "한글", "n": 2})", {{"a", "한글"}, {"n", 2}}},
      {"empty", "", json::object()},
      {"not json", "{oops", json::object()},
      {"array", "[1,2]", json::object()},
      {"number", "42", json::object()},
      {"bad utf-8", "{\"a\": \"\xff\"}", json::object()},
      {"nested 512 deep", nested(512), json::parse(nested(512))},
      {"nested 513 deep", nested(513), json::object()},
      {"brackets inside strings do not count", "{\"s\": \"" + std::string(1000, '[') + "\\\"{\"}",
       {{"s", std::string(1000, '[') + "\"{"}}},
      // Copying such a value recursed once per level and overflowed the stack.
      {"nested 300,000 deep", nested(300000), json::object()},
  };
  for (auto& c : cases) {
    Reply r = srv.post_raw("/t/echo", c.raw_body);
    EXPECT_EQ(r.status, 200) << c.name;
    // Read without the depth limit: the echo wraps the body in one more level.
    EXPECT_EQ(json::parse(r.body)["body"], c.expect) << c.name;
  }
  // A foreign page's deep body, sent as text/plain (no preflight), is refused unread; the
  // server answers the next request either way.
  std::string deep = nested(300000);
  for (std::string origin : {std::string("http://evil.example"), "http://" + srv.host()}) {
    std::string out = srv.raw("POST /api/cards HTTP/1.1\r\nHost: " + srv.host() + "\r\nOrigin: " + origin +
                              "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(deep.size()) + "\r\n\r\n" + deep);
    if (origin == "http://evil.example") {
      EXPECT_EQ(out.rfind("HTTP/1.1 403", 0), 0u) << out.substr(0, 200);
      EXPECT_NE(out.find(R"({"error":"bad origin"})"), std::string::npos);
    } else {
      // Read, and taken for an empty object: no prompt.
      EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out.substr(0, 300);
      EXPECT_NE(out.find(R"({"error":"prompt required"})"), std::string::npos);
    }
    EXPECT_EQ(srv.get("/t/query").status, 200) << origin;
  }
  // No Content-Length at all counts as an empty body.
  std::string out = srv.raw("POST /t/echo HTTP/1.1\r\nHost: " + srv.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find(R"("body":{})"), std::string::npos) << out;
}

TEST_F(Frame, BodyLimits) {
  std::string head = "POST /t/echo HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Type: application/json\r\n";
  // Refused from its announced length alone: no byte of the body is sent.
  std::string over = srv.raw(head + "Content-Length: " + std::to_string(JSON_BODY_LIMIT + 1) + "\r\n\r\n");
  EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over;
  EXPECT_NE(over.find(R"({"error":"too large"})"), std::string::npos);
  EXPECT_NE(over.find("Connection: close"), std::string::npos);
  // A length the HTTP layer reads as huge.
  EXPECT_EQ(srv.raw(head + "Content-Length: -1\r\n\r\n").rfind("HTTP/1.1 413", 0), 0u);
  // Without a length, the count of bytes read decides.
  std::string chunk(1024 * 1024, ' ');
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  std::string out = srv.raw(chunked);
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out.substr(0, 200);
  // Exactly the limit is read.
  std::string fill(JSON_BODY_LIMIT - std::string(R"({"a":""})").size(), 'x');
  Reply full = srv.post_raw("/t/echo", R"({"a":")" + fill + R"("})");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.data()["body"]["a"].get<std::string>().size(), fill.size());
  // The program's own routes have the same limit.
  std::string big = srv.raw("POST /api/cards HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: " +
                            std::to_string(JSON_BODY_LIMIT + 10) + "\r\n\r\n" + std::string(1000, ' '));
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
  EXPECT_NE(big.find(R"({"error":"too large"})"), std::string::npos);
  EXPECT_EQ(srv.get("/t/query").status, 200);
}

// A slow client announces 100 MB to a request that is refused: the answer comes before the
// upload ends, the body is never read, and memory stays where it was.
TEST_F(Frame, RefusedBodiesAreNotRead) {
  settings_update([](json& r) { r["access_password"] = _hash_pw("long-enough-pw"); });
  test::serve_remote_host();
  const size_t total = 100u * 1024 * 1024;
  struct Case {
    std::string name, headers, answer;
  } cases[] = {
      {"foreign page", "Host: " + srv.host() + "\r\nOrigin: http://evil.example\r\n", R"({"error":"bad origin"})"},
      {"rebound name", "Host: evil.example:" + std::to_string(srv.port()) + "\r\nVia: x\r\n", R"({"error":"bad host"})"},
      {"remote without login", "Host: " + srv.host() + "\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: remote.test\r\n",
       R"({"error":"auth required"})"},
      {"unknown path", "Host: " + srv.host() + "\r\n", R"({"error":"not found"})"},
  };
  long before = rss_kb();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.name == "unknown path" ? "/api/nothing" : "/api/cards";
    int fd = srv.connect_fd();
    std::string head = "POST " + path + " HTTP/1.1\r\n" + c.headers +
                       "Content-Type: text/plain\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string piece(64 * 1024, 'a');
    size_t sent = 0;
    for (int i = 0; i < 16; ++i) sent += std::max<ssize_t>(0, ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    while (answer.find(c.answer) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    // The server has closed its end: the rest of the upload cannot go through.
    bool cut = false;
    while (sent < total) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        cut = true;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_TRUE(cut) << sent << " bytes went through";
    EXPECT_LT(sent, total / 4);
  }
  EXPECT_LT(rss_kb() - before, 20 * 1024) << "kB more resident memory";
  // A client that waits for "100 Continue" hears the refusal instead; an admitted one is
  // asked for its body.
  std::string head = "POST /t/echo HTTP/1.1\r\nHost: " + srv.host() + "\r\nExpect: 100-continue\r\n";
  std::string refused = srv.raw(head + "Origin: http://evil.example\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
  EXPECT_NE(refused.find(R"({"error":"bad origin"})"), std::string::npos);
  std::string big = srv.raw(head + "Content-Length: 100000000\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
  int fd = srv.connect_fd();
  std::string ask = head + "Connection: close\r\nContent-Length: 8\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "{\"a\":10}", 8, MSG_NOSIGNAL);
  std::string rest;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, n);
  ::close(fd);
  EXPECT_NE(rest.find(R"({"body":{"a":10},"id":0})"), std::string::npos) << rest;
  EXPECT_EQ(srv.get("/t/query").status, 200);
}

// Every kind of answer carries nosniff, the HTTP layer's own refusals included.
TEST_F(Frame, NosniffOnEveryAnswer) {
  put(fs::path(paths().UPLOADS_DIR) / "a.png", "png");
  put(fs::path(WORKDIR()) / "r.md", "md");
  std::string host = "Host: " + srv.host() + "\r\n";
  std::string end = "Connection: close\r\n\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"json", "GET /api/config HTTP/1.1\r\n" + host + end, "200"},
      {"page", "GET / HTTP/1.1\r\n" + host + end, "200"},
      {"static file", "GET /static/index.html HTTP/1.1\r\n" + host + end, "200"},
      {"upload", "GET /static/uploads/a.png HTTP/1.1\r\n" + host + end, "200"},
      {"preview", "GET /view?path=r.md HTTP/1.1\r\n" + host + end, "200"},
      {"streamed", "GET /t/stream HTTP/1.1\r\n" + host + end, "200"},
      {"post", "POST /t/echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + end + "{}", "200"},
      {"login page", "GET /api/config HTTP/1.1\r\n" + host + "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: remote.test\r\n" + end, "200"},
      {"not found", "GET /nothing HTTP/1.1\r\n" + host + end, "404"},
      {"bad host", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + end, "403"},
      {"bad origin", "POST /t/echo HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: 2\r\n" + end + "{}", "403"},
      {"too large", "POST /t/echo HTTP/1.1\r\n" + host + "Content-Length: 99999999\r\n" + end, "413"},
      {"failure", "GET /t/throw HTTP/1.1\r\n" + host + end, "500"},
      {"other method", "PUT / HTTP/1.1\r\n" + host + end, "501"},
      {"malformed request", "GARBAGE\r\n\r\n", "400"},
      {"bad range", "GET /api/config HTTP/1.1\r\n" + host + "Range: bytes=x\r\n" + end, "416"},
  };
  test::serve_remote_host();
  for (auto& c : cases) {
    std::string out = srv.raw(c.request);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << out.substr(0, 300);
    auto head_end = out.find("\r\n\r\n");
    EXPECT_NE(out.substr(0, head_end + 2).find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
        << c.name << ": " << out.substr(0, head_end);
  }
  // An unchanged answer (304), where the server gives validators.
  Reply list = srv.get("/api/cards");
  if (list.has("ETag")) {
    Reply same = srv.get("/api/cards", {{"If-None-Match", list.header("ETag")}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("X-Content-Type-Options"), "nosniff");
  }
}

// answer_raw: raw request bytes through the same path as a connection, without a socket.
TEST(AnswerRaw, SameAnswersAsAConnection) {
  test::TestEnv env;
  HttpServer srv;
  srv.add_routes(echo_get(), echo_post());
  std::string host = "Host: 127.0.0.1:8787\r\n";
  std::string out = srv.answer_raw("GET /api/config HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find(std::string("\"version\":\"") + APP_VERSION), std::string::npos);
  EXPECT_NE(out.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Another port in Host is another server.
  EXPECT_EQ(srv.answer_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n", 9000).rfind("HTTP/1.1 403", 0), 0u);
  // Requests one after another on the connection, with a body in between.
  std::string two = srv.answer_raw("POST /t/echo HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\n{\"a\":\"b\"}" +
                                   "GET /t/query?q=2 HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(two.find(R"({"body":{"a":"b"},"id":0})"), std::string::npos) << two;
  EXPECT_NE(two.find(R"("q":"2")"), std::string::npos) << two;
  // A refused body ends the connection: what follows it is not read as a request.
  std::string cut = srv.answer_raw("POST /t/echo HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: 40\r\n\r\n" +
                                   "GET /t/query?q=3 HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(cut.rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(cut.find(R"("q":"3")"), std::string::npos) << cut;
  // A streamed answer is waited for to its end; a malformed request gets the layer's 400.
  EXPECT_NE(srv.answer_raw("GET /t/stream HTTP/1.1\r\n" + host + "\r\n").find(R"({"done":true})"), std::string::npos);
  EXPECT_EQ(srv.answer_raw("\x01\x02\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(srv.answer_raw(""), "");
}

TEST_F(Frame, JsonAnswerHeaders) {
  Reply r = srv.post("/t/echo", {{"k", "값"}});
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("값"), std::string::npos) << "non-ASCII stays unescaped";
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  // A Range header never makes a partial answer.
  Reply whole = srv.get("/t/query?q=x", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.data()["q"], "x");
}

TEST_F(Frame, QueryAndPath) {
  Reply r = srv.get("/t/query?q=a+b%26c&q=second");
  EXPECT_EQ(r.data()["q"], "a b&c");
  EXPECT_EQ(srv.get("/t/query").data()["q"], "none");
  // A blank value counts as absent, as the standard form decoding has it.
  EXPECT_EQ(srv.get("/t/query?q=").data()["q"], "none");
  EXPECT_EQ(srv.get("/t/query?x=1&q=%ED%95%9C").data()["q"], "한");
  // Percent-encoded paths are matched as they were sent.
  EXPECT_EQ(srv.get("/t/%71uery").status, 404);
}

TEST_F(Frame, UnknownPathsAndFailures) {
  Reply r = srv.get("/api/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.data(), json({{"error", "not found"}}));
  EXPECT_EQ(srv.post("/api/nothing-here", json::object()).data(), json({{"error", "not found"}}));
  EXPECT_EQ(srv.get("/a%0Ab").status, 404);

  Reply failed = srv.post("/t/throw", json::object());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.data(), json({{"error", "boom"}}));
  EXPECT_EQ(srv.get("/t/throw").status, 500);
  // The server goes on serving.
  EXPECT_EQ(srv.get("/t/query").status, 200);
}

TEST_F(Frame, LocalOnlyRoutes) {
  EXPECT_EQ(srv.post("/t/local", json::object()).status, 200);
  settings_update([](json& r) { r["access_password"] = _hash_pw("long-enough-pw"); });
  test::serve_remote_host();
  // A remote caller that is not logged in is refused before the route is looked at.
  EXPECT_EQ(srv.post("/t/local", json::object(), test::remote()).status, 401);
}

TEST_F(Frame, MultiAccountPrefixIsDisabled) {
  for (std::string p : {"/api/ma/accounts", "/api/ma/limits/x", "/api/ma/anything"}) {
    EXPECT_EQ(srv.get(p).status, 404);
    EXPECT_EQ(srv.get(p).data(), json({{"error", "disabled"}})) << p;
    EXPECT_EQ(srv.post(p, json::object()).data(), json({{"error", "disabled"}})) << p;
  }
  EXPECT_EQ(srv.get("/api/ma").data(), json({{"error", "not found"}}));
}

TEST(PathId, FourthSegment) {
  struct {
    const char* path;
    long long id;
  } cases[] = {{"/api/cards/12/stop", 12}, {"/api/cards/12", 12}, {"/api/cards/", 0},
               {"/api/cards", 0},          {"/api/cards/x/stop", 0}, {"/api/cards/1.5/stop", 0}};
  for (auto& c : cases) EXPECT_EQ(_path_id(c.path), c.id) << c.path;
}

// Which row of a table answers a path, by its prefix and suffix ("" for none).
std::string winner(const std::vector<Route>& table, const std::string& path) {
  const Route* r = find_route(table, path);
  return r ? r->prefix + "|" + r->suffix : "";
}

TEST(RouteMatcher, OrderDecidesOverlaps) {
  auto h = [](Ctx&) {};
  // The overlaps of the route index, in the index's order.
  std::vector<Route> get = {
      {Match::Prefix, "/static/", "", false, h},
      {Match::PrefixSuffix, "/api/cards/", "/conversation", false, h},
      {Match::PrefixDigits, "/api/cards/", "", false, h},
  };
  std::vector<Route> post = {
      {Match::Exact, "/api/cards/clear-done", "", false, h},
      {Match::PrefixSuffix, "/api/cards/", "/stop", false, h},
      {Match::PrefixSuffix, "/api/cards/", "/done", false, h},
      {Match::Exact, "/api/agents/create", "", false, h},
      {Match::Exact, "/api/agents/share", "", false, h},
      {Match::Exact, "/api/agents/hide", "", false, h},
      {Match::PrefixSuffix, "/api/agents/", "/delete", false, h},
      {Match::PrefixSuffix, "/api/agents/", "/refine", false, h},
      {Match::Prefix, "/api/agents/", "", false, h},
      {Match::Exact, "/api/connected/key", "", false, h},
      {Match::PrefixSuffix, "/api/connected/key/", "/delete", false, h},
  };
  struct {
    const std::vector<Route>* table;
    const char* path;
    const char* expect;
  } cases[] = {
      {&get, "/api/cards/7/conversation", "/api/cards/|/conversation"},
      {&get, "/api/cards/7", "/api/cards/|"},
      {&get, "/api/cards/7x", ""},
      {&get, "/api/cards/", ""},
      {&get, "/api/cards/-7", ""},
      {&get, "/static/a.js", "/static/|"},
      {&get, "/static", ""},
      {&post, "/api/cards/clear-done", "/api/cards/clear-done|"},
      {&post, "/api/cards/3/stop", "/api/cards/|/stop"},
      {&post, "/api/cards/stop", ""},
      {&post, "/api/agents/share", "/api/agents/share|"},
      {&post, "/api/agents/hide", "/api/agents/hide|"},
      {&post, "/api/agents/create", "/api/agents/create|"},
      {&post, "/api/agents/x.md/delete", "/api/agents/|/delete"},
      {&post, "/api/agents/x.md/refine", "/api/agents/|/refine"},
      {&post, "/api/agents/x.md", "/api/agents/|"},
      {&post, "/api/connected/key", "/api/connected/key|"},
      {&post, "/api/connected/key/k1/delete", "/api/connected/key/|/delete"},
  };
  for (auto& c : cases) EXPECT_EQ(winner(*c.table, c.path), c.expect) << c.path;
}

// The program's own tables: a path goes to the row the index puts first.
TEST(RouteIndex, ProgramTables) {
  struct {
    bool post;
    const char* path;
    const char* expect;  // prefix|suffix of the row that answers, "" for none
  } cases[] = {
      {false, "/", "/|"},
      {false, "/index.html", "/index.html|"},
      {false, "/pet", "/pet|"},
      {false, "/static/x.css", "/static/|"},
      {false, "/view", "/view|"},
      {false, "/api/config", "/api/config|"},
      {false, "/api/config/x", ""},
      {true, "/api/login", "/api/login|"},
      {true, "/api/access-password", "/api/access-password|"},
      {true, "/api/language", "/api/language|"},
      {true, "/api/model", "/api/model|"},
      {true, "/api/timeout", "/api/timeout|"},
      {false, "/api/connected", "/api/connected|"},
      {true, "/api/filelock", "/api/filelock|"},
      {true, "/api/cards/3/apply-fs", "/api/cards/|/apply-fs"},
      {true, "/api/cards/3/apply-vault", "/api/cards/|/apply-vault"},
      {true, "/api/connected/key", "/api/connected/key|"},
      {true, "/api/connected/key/ab12/delete", "/api/connected/key/|/delete"},
      {true, "/api/connected/mcp/figma/delete", "/api/connected/mcp/|/delete"},
      {true, "/api/connected/mcp/auth", "/api/connected/mcp/auth|"},
      {true, "/api/connected/import", "/api/connected/import|"},
  };
  for (auto& c : cases) EXPECT_EQ(winner(c.post ? post_routes() : get_routes(), c.path), c.expect) << c.path;
  // Digits only after /api/cards/, and clear-done before the /api/cards/{id}/... rows, when
  // those rows exist.
  if (find_route(get_routes(), "/api/cards/5")) {
    EXPECT_EQ(find_route(get_routes(), "/api/cards/5x"), nullptr);
  }
  if (const Route* r = find_route(post_routes(), "/api/cards/clear-done")) {
    EXPECT_EQ(r->match, Match::Exact);
  }
  // Only the login is open to every caller; the password route is local only.
  for (auto& r : post_routes()) EXPECT_EQ(r.before_access, r.prefix == "/api/login") << r.prefix;
  EXPECT_TRUE(find_route(post_routes(), "/api/access-password")->local_only);
  EXPECT_TRUE(find_route(post_routes(), "/api/connected/key")->local_only);
  EXPECT_FALSE(find_route(post_routes(), "/api/connected/key/ab12/delete")->local_only);
  for (auto& r : get_routes()) EXPECT_FALSE(r.before_access) << r.prefix;
}

}  // namespace
}  // namespace quillory
