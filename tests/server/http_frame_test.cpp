// The HTTP frame: methods, request bodies, answers, failures and the route index.
#include <gtest/gtest.h>

#include "server/http.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"

namespace quillory {
namespace {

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
  };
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
  };
  for (auto& c : cases) {
    Reply r = srv.post_raw("/t/echo", c.raw_body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.data()["body"], c.expect) << c.name;
  }
  // No Content-Length at all counts as an empty body.
  std::string out = srv.raw("POST /t/echo HTTP/1.1\r\nHost: " + srv.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find(R"("body":{})"), std::string::npos) << out;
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
  for (auto& r : get_routes()) EXPECT_FALSE(r.before_access) << r.prefix;
}

}  // namespace
}  // namespace quillory
