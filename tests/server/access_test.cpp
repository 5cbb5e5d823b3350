// Access control through real requests: local and remote callers, the password login and its
// guard, login tokens, Host and Origin screening.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/access.h"
#include "core/settings.h"
#include "server/config_routes.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::Reply;
using test::Server;

const std::string PW = "correct horse battery";

std::string cookie_of(const Reply& r) {
  std::string c = r.header("Set-Cookie");
  auto eq = c.find('='), semi = c.find(';');
  return c.substr(eq + 1, semi - eq - 1);
}

httplib::Headers remote_cookie_raw(const std::string& cookie) { return test::remote({{"Cookie", cookie}}); }

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_login_guard();
    set_login_clock([this] { return clock_.load(); });
    test::serve_remote_host();
  }
  void TearDown() override {
    set_login_check_hook(nullptr);
    set_login_clock(nullptr);
    reset_login_guard();
  }
  void set_password(const std::string& pw) {
    settings_update([&](json& r) { r["access_password"] = pw.empty() ? "" : _hash_pw(pw); });
  }
  Reply login(const std::string& pw, httplib::Headers h = test::remote()) {
    return srv.post("/api/login", {{"password", pw}}, h);
  }
  std::string login_ok() { return login_ok_from(test::remote()); }
  std::string login_ok_from(const httplib::Headers& h) {
    Reply r = login(PW, h);
    EXPECT_EQ(r.data(), json({{"ok", true}}));
    return cookie_of(r);
  }
  static httplib::Headers with_cookie(const std::string& token, httplib::Headers h = test::remote()) {
    h.emplace("Cookie", "theme=dark; zem_auth=" + token);
    return h;
  }

  test::TestEnv env;
  Server srv;
  std::atomic<double> clock_{1000000.0};
};

TEST_F(Access, EachProxyHeaderMakesARequestRemote) {
  for (const char* name : PROXY_HEADERS) {
    // Each header alone, with the public host the proxy serves.
    httplib::Headers h = {{name, name == std::string("X-Forwarded-Host") ? test::REMOTE_HOST : "1.2.3.4"}};
    if (!h.count("X-Forwarded-Host")) h.emplace("X-Forwarded-Host", test::REMOTE_HOST);
    Reply g = srv.get("/api/config", h);
    EXPECT_EQ(g.status, 200) << name;
    EXPECT_TRUE(g.is_login_page()) << name;
    EXPECT_EQ(g.header("Content-Type"), "text/html; charset=utf-8");
    Reply p = srv.post("/api/language", {{"lang", "en"}}, h);
    EXPECT_EQ(p.status, 401) << name;
    EXPECT_EQ(p.data(), json({{"error", "auth required"}}));
    // A header present with an empty value does not count.
    Reply empty = srv.get("/api/config", {{name, ""}});
    EXPECT_EQ(empty.data().value("version", ""), APP_VERSION) << name;
  }
}

TEST_F(Access, Matrix) {
  set_password(PW);
  std::string good = login_ok();
  // An older version kept plain tokens; they still count.
  std::string legacy = random_hex(16);
  settings_update([&](json& r) { r["auth_tokens"].push_back(legacy); });
  struct Case {
    std::string name;
    httplib::Headers headers;
    bool admitted, local;
  } cases[] = {
      {"local", {}, true, true},
      {"local with a stray cookie", {{"Cookie", "zem_auth=00"}}, true, true},
      {"remote without cookie", test::remote(), false, false},
      {"remote with valid cookie", with_cookie(good), true, false},
      {"remote with legacy token", with_cookie(legacy), true, false},
      {"remote with unknown token", with_cookie(random_hex(16)), false, false},
      {"remote with the stored digest as cookie", with_cookie(sha256_hex(good)), false, false},
      {"remote with upper-case token", with_cookie("ABC" + good), false, false},
      {"cookie name inside another", remote_cookie_raw("xzem_auth=" + good), true, false},
      {"first hex run wins", remote_cookie_raw("zem_auth=zz; zem_auth=" + good), true, false},
  };
  for (auto& c : cases) {
    Reply g = srv.get("/api/config", c.headers);
    EXPECT_EQ(g.status, 200) << c.name;
    EXPECT_EQ(!g.is_login_page(), c.admitted) << c.name;
    Reply p = srv.post("/api/language", {{"lang", "en"}}, c.headers);
    EXPECT_EQ(p.status, c.admitted ? 200 : 401) << c.name;
    Reply lp = srv.post("/api/access-password", {{"password", ""}}, c.headers);
    if (c.local) {
      // Would end the test's password: put it back.
      EXPECT_EQ(lp.status, 200) << c.name;
      set_password(PW);
      settings_update([&](json& r) { r["auth_tokens"] = {sha256_hex(good), legacy}; });
    } else {
      EXPECT_EQ(lp.status, c.admitted ? 403 : 401) << c.name;
      if (c.admitted) {
        EXPECT_EQ(lp.data(), json({{"error", "local only"}}));
      }
    }
  }
  // Without a password nobody remote gets in, valid cookie or not.
  set_password("");
  EXPECT_TRUE(srv.get("/api/config", with_cookie(good)).is_login_page());
  EXPECT_EQ(srv.post("/api/cards", json::object(), with_cookie(good)).status, 401);
}

TEST_F(Access, TokensAreStoredAsDigestsAndTheLastThirtyCount) {
  set_password(PW);
  // Thirty earlier logins.
  std::vector<std::string> old;
  for (int i = 0; i < 30; ++i) old.push_back(random_hex(16));
  settings_update([&](json& r) {
    r["auth_tokens"] = json::array();
    for (auto& t : old) r["auth_tokens"].push_back(sha256_hex(t));
  });
  Reply r = login(PW, test::remote({{"X-Forwarded-Proto", "https"}}));
  std::string cookie = r.header("Set-Cookie");
  std::string token = cookie_of(r);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(cookie, "zem_auth=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax; Secure");
  json stored = setting("auth_tokens");
  ASSERT_EQ(stored.size(), 30u);
  EXPECT_EQ(stored.back(), sha256_hex(token));
  EXPECT_EQ(std::string(settings_snapshot().dump()).find(token), std::string::npos) << "no plain token at rest";
  EXPECT_TRUE(srv.get("/api/config", with_cookie(old[0])).is_login_page()) << "the 31st login pushed out the first";
  EXPECT_FALSE(srv.get("/api/config", with_cookie(old[1])).is_login_page());
  EXPECT_FALSE(srv.get("/api/config", with_cookie(token)).is_login_page());
  // Without https in front the cookie has no Secure flag.
  EXPECT_EQ(login(PW).header("Set-Cookie").find("Secure"), std::string::npos);
  // A chain of proxies: the scheme is the one the proxy nearest to the client names.
  std::string chained = login(PW, test::remote({{"X-Forwarded-Proto", "HTTPS, http"}})).header("Set-Cookie");
  EXPECT_NE(chained.find("; Secure"), std::string::npos) << chained;
}

TEST_F(Access, LoginGuard) {
  set_password(PW);
  const std::string wrong = "비밀번호가 틀렸습니다.";
  auto locked = [](int s) { return "비밀번호가 틀렸습니다. 시도가 많아 " + std::to_string(s) + "초간 잠깁니다."; };
  auto wait = [](int s) { return "시도가 너무 많습니다. " + std::to_string(s) + "초 후 다시 시도하세요."; };
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(login("nope").data(), json({{"ok", false}, {"error", wrong}})) << i;
  EXPECT_EQ(login("nope").data()["error"], locked(5));
  // During the lock even the right password is refused, and nothing is counted.
  clock_ = clock_ + 2.5;
  EXPECT_EQ(login(PW).data()["error"], wait(2));
  EXPECT_EQ(login("nope").data()["error"], wait(2));
  clock_ = clock_ + 2.6;
  EXPECT_EQ(login("nope").data()["error"], locked(10));
  // Another client is not affected.
  EXPECT_EQ(login("nope", test::remote({{"Cf-Connecting-Ip", "198.51.100.1"}})).data()["error"], wrong);
  clock_ = clock_ + 10;
  EXPECT_EQ(login(PW).data(), json({{"ok", true}}));
  // Success cleared the record: counting starts again.
  EXPECT_EQ(login("nope").data()["error"], wrong);
}

TEST_F(Access, LockLengths) {
  // Without a password every attempt fails quickly, and still counts.
  const int expect[] = {0, 0, 0, 0, 5, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900};
  for (int fails = 1; fails <= 15; ++fails) {
    Reply r = login("x");
    EXPECT_EQ(r.data()["error"], "이 Mac에서 먼저 비밀번호를 설정해야 합니다.") << fails;
    int lock = expect[fails - 1];
    EXPECT_EQ(login_lock_seconds(fails), lock);
    if (lock > 0) {
      EXPECT_EQ(login("x").data()["error"], "시도가 너무 많습니다. " + std::to_string(lock) + "초 후 다시 시도하세요.");
      clock_ = clock_ + lock;
    }
  }
}

TEST_F(Access, ClientKeys) {
  set_password(PW);
  // The whole X-Forwarded-For text is the key; Cf-Connecting-Ip comes first.
  auto from = [](httplib::Headers h) { return test::remote(std::move(h)); };
  for (int i = 0; i < 5; ++i) login("nope", from({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}));
  EXPECT_EQ(login("nope", from({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}})).data()["error"],
            "시도가 너무 많습니다. 5초 후 다시 시도하세요.");
  EXPECT_EQ(login("nope", from({{"X-Forwarded-For", "1.1.1.1"}})).data()["error"], "비밀번호가 틀렸습니다.");
  EXPECT_EQ(login("nope", from({{"Cf-Connecting-Ip", "9.9.9.9"}, {"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}})).data()["error"],
            "비밀번호가 틀렸습니다.");
}

// A caller that picks a new client key for every guess meets one count for all keys.
TEST_F(Access, RotatingClientKeysMeetTheGlobalCount) {
  set_password(PW);
  auto key = [](int i) { return test::remote({{"Cf-Connecting-Ip", "198.51.100." + std::to_string(i)}}); };
  const std::string wait900 = "시도가 너무 많습니다. 900초 후 다시 시도하세요.";
  // Nineteen failures, then ten minutes pass: they no longer count.
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(login("nope", key(i)).data()["error"], "비밀번호가 틀렸습니다.") << i;
  clock_ = clock_ + 601;
  for (int i = 20; i <= 38; ++i) EXPECT_EQ(login("nope", key(i)).data()["error"], "비밀번호가 틀렸습니다.") << i;
  // The twentieth failure within ten minutes locks every login for the table's length at 20.
  EXPECT_EQ(login("nope", key(39)).data()["error"], "비밀번호가 틀렸습니다. 시도가 많아 900초간 잠깁니다.");
  EXPECT_EQ(login_lock_seconds(20), 900);
  for (int i = 40; i <= 45; ++i) EXPECT_EQ(login("nope", key(i)).data()["error"], wait900) << i;
  // The right password from a fresh key, or from the local machine, is refused too.
  EXPECT_EQ(login(PW, key(46)).data(), json({{"ok", false}, {"error", wait900}}));
  EXPECT_EQ(srv.post("/api/login", {{"password", PW}}).data()["ok"], false);
  clock_ = clock_ + 899.5;
  EXPECT_EQ(login(PW, key(47)).data()["error"], "시도가 너무 많습니다. 0초 후 다시 시도하세요.");
  clock_ = clock_ + 0.5;
  // Refused attempts were not counted: the lock ends on time and the right password works.
  Reply ok = login(PW, key(48));
  EXPECT_EQ(ok.data(), json({{"ok", true}}));
  EXPECT_FALSE(ok.header("Set-Cookie").empty());
  EXPECT_EQ(login("nope", key(49)).data()["error"], "비밀번호가 틀렸습니다.");
}

// Guesses sent all at once, while every password check is held back: the attempts that a
// lock would stop if the earlier ones failed are refused without a check.
TEST_F(Access, ParallelGuessesCannotSlipPastALock) {
  set_password(PW);
  struct Case {
    std::string name;
    int callers;
    bool same_key;
    int admitted;  // 5 failures lock one key, 20 lock all
  } cases[] = {{"one key", 12, true, 5}, {"a key each", 26, false, 20}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_login_guard();
    std::mutex mu;
    std::condition_variable cv;
    int checking = 0, refused = 0;
    bool release = false;
    set_login_check_hook([&] {
      std::unique_lock lk(mu);
      ++checking;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
    std::vector<std::string> errors(c.callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.callers; ++i)
      threads.emplace_back([&, i] {
        std::string ip = "203.0.113." + std::to_string(c.same_key ? 1 : i + 1);
        errors[i] = login("nope", test::remote({{"Cf-Connecting-Ip", ip}})).data().value("error", "");
        std::lock_guard lk(mu);
        if (starts_with(errors[i], "시도가 너무 많습니다.")) ++refused;
        cv.notify_all();
      });
    {
      std::unique_lock lk(mu);
      bool all_in = cv.wait_for(lk, std::chrono::seconds(30), [&] { return checking + refused == c.callers; });
      EXPECT_TRUE(all_in) << checking << " checking, " << refused << " refused";
      EXPECT_EQ(checking, c.admitted);
      release = true;
      cv.notify_all();
    }
    for (auto& t : threads) t.join();
    set_login_check_hook(nullptr);
    int plain = 0, locking = 0;
    for (auto& e : errors) {
      if (e == "비밀번호가 틀렸습니다.") ++plain;
      if (starts_with(e, "비밀번호가 틀렸습니다. 시도가 많아")) ++locking;
    }
    EXPECT_EQ(refused, c.callers - c.admitted);
    EXPECT_EQ(plain + locking, c.admitted);
    EXPECT_GE(locking, 1) << "the last failure sets the lock";
    // And the lock holds afterwards, for the right password too.
    EXPECT_EQ(login(PW, test::remote({{"Cf-Connecting-Ip", "203.0.113.1"}})).data()["ok"], false);
  }
}

// The slow password check runs outside the guard's lock: while one caller's check runs, the
// lock is free and another caller logs in to the end.
TEST_F(Access, PasswordCheckRunsOutsideTheGuardLock) {
  set_password(PW);
  std::atomic<int> depth{0};
  std::atomic<bool> free_during_check{false};
  json nested;
  set_login_check_hook([&] {
    if (depth++ > 0) return;  // the nested login's own check
    free_during_check = std::async(std::launch::async, [] { return login_guard_free(); }).get();
    nested = std::async(std::launch::async, [&] {
               return login(PW, test::remote({{"Cf-Connecting-Ip", "198.51.100.2"}})).data();
             }).get();
  });
  EXPECT_EQ(login("nope", test::remote({{"Cf-Connecting-Ip", "198.51.100.1"}})).data()["error"], "비밀번호가 틀렸습니다.");
  EXPECT_TRUE(free_during_check);
  EXPECT_EQ(nested, json({{"ok", true}}));
  EXPECT_EQ(depth, 2);
}

TEST_F(Access, RemoteHostsSetting) {
  struct Case {
    std::string name;
    json hosts;
    json stored;  // null when refused
  } cases[] = {
      {"names are kept in lower case, scheme and slash dropped", {"Console.Example.com", "https://x.example:8443/", "x.example:8443"},
       {"console.example.com", "x.example:8443"}},
      {"one text of names", "a.example, b.example\nc.example", {"a.example", "b.example", "c.example"}},
      {"blank entries are skipped", {"", " d.example "}, {"d.example"}},
      {"empty list", json::array(), json::array()},
      {"a space inside", {"bad host"}, nullptr},
      {"a path", {"a.example/x"}, nullptr},
      {"a user part", {"me@a.example"}, nullptr},
      {"not text", {{{"a", 1}}}, nullptr},
      {"too many", json(std::vector<std::string>(MAX_REMOTE_HOSTS + 1, "a.example")), nullptr},
  };
  settings_update([](json& r) { r["remote_hosts"] = {"kept.example"}; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json before = setting("remote_hosts");
    Reply r = srv.post("/api/remote-hosts", {{"hosts", c.hosts}});
    EXPECT_EQ(r.status, 200);
    if (c.stored.is_null()) {
      EXPECT_EQ(r.data()["ok"], false);
      EXPECT_TRUE(r.data()["error"].is_string());
      EXPECT_EQ(setting("remote_hosts"), before) << "a refused list changes nothing";
    } else {
      EXPECT_EQ(r.data(), json({{"ok", true}, {"remote_hosts", c.stored}}));
      EXPECT_EQ(setting("remote_hosts"), c.stored);
      EXPECT_EQ(srv.get("/api/config").data()["remote_hosts"], c.stored);
    }
  }
  // Only the local user changes it; a listed name is then served, an unlisted one is not.
  srv.post("/api/remote-hosts", {{"hosts", {"Home.Example"}}});
  set_password(PW);
  std::string token = login_ok_from({{"Host", "home.example"}, {"Via", "1.1 caddy"}});
  httplib::Headers proxied = {{"Host", "home.example"}, {"Via", "1.1 caddy"}, {"Cookie", "zem_auth=" + token}};
  EXPECT_EQ(srv.post("/api/remote-hosts", {{"hosts", {"evil.example"}}}, proxied).data(), json({{"error", "local only"}}));
  EXPECT_EQ(srv.get("/api/config", proxied).data()["remote_hosts"], json({"home.example"}));
  srv.post("/api/remote-hosts", {{"hosts", json::array()}});
  EXPECT_EQ(srv.get("/api/config", proxied).data(), json({{"error", "bad host"}}));
}

TEST_F(Access, AccessPassword) {
  Reply short_pw = srv.post("/api/access-password", {{"password", "123456789"}});
  EXPECT_EQ(short_pw.data(), json({{"ok", false}, {"error", "비밀번호는 10자 이상으로 설정하세요 (원격 접속용이라 길수록 안전)."}}));
  EXPECT_EQ(json_str(settings_snapshot(), "access_password"), "");
  // Ten Korean characters are ten characters, not thirty bytes.
  EXPECT_EQ(srv.post("/api/access-password", {{"password", "가나다라마바사아자차"}}).data(),
            json({{"ok", true}, {"has_password", true}}));

  EXPECT_EQ(srv.post("/api/access-password", {{"password", "  " + PW + " "}}).data(),
            json({{"ok", true}, {"has_password", true}}));
  EXPECT_TRUE(starts_with(json_str(settings_snapshot(), "access_password"), "pbkdf2$"));
  EXPECT_EQ(login("  " + PW + " ").data()["ok"], false) << "a login is not trimmed";
  std::string token = login_ok();
  EXPECT_FALSE(srv.get("/api/config", with_cookie(token)).is_login_page());
  EXPECT_EQ(srv.get("/api/config").data()["has_password"], true);

  // Removing the password logs every remote user out.
  EXPECT_EQ(srv.post("/api/access-password", json::object()).data(), json({{"ok", true}, {"has_password", false}}));
  EXPECT_EQ(setting("auth_tokens"), json::array());
  EXPECT_TRUE(srv.get("/api/config", with_cookie(token)).is_login_page());
}

TEST_F(Access, LoginPage) {
  Reply none = srv.get("/", test::remote());
  EXPECT_TRUE(none.is_login_page());
  EXPECT_EQ(none.header("X-Frame-Options"), "DENY");
  EXPECT_NE(none.body.find("이 콘솔의 Mac에서 [설정 → 원격 접속]에 비밀번호를 먼저 설정하세요."), std::string::npos);
  EXPECT_EQ(none.body.find("type=\"password\""), std::string::npos);
  set_password(PW);
  Reply with = srv.get("/static/x.js", test::remote());
  for (const char* part : {"<html lang=\"ko\">", "<title>Quillory</title>", "원격 접속 — 비밀번호를 입력하세요",
                           "placeholder=\"비밀번호\"", ">접속</button>", "width=device-width,initial-scale=1,viewport-fit=cover",
                           "#0d0f12", "#15181d", "#4a9eff", "#f5566c", "/api/login", "'오류'"})
    EXPECT_NE(with.body.find(part), std::string::npos) << part;
  // Self-contained: nothing else is loaded.
  EXPECT_EQ(with.body.find("src="), std::string::npos);
  EXPECT_EQ(with.body.find("href="), std::string::npos);
}

TEST_F(Access, HostAndOrigin) {
  set_password(PW);
  std::string token = login_ok();
  settings_update([](json& r) { r["remote_hosts"] = {test::REMOTE_HOST, "abc.trycloudflare.com"}; });
  std::string port = std::to_string(srv.port());
  std::string own = "http://127.0.0.1:" + port;
  std::string cookie = "zem_auth=" + token;
  struct Case {
    std::string name;
    bool post;
    httplib::Headers h;
    int status;
    std::string error;  // "" when the request goes through
    std::string path = "";  // "" for /api/language (POST) and /api/config (GET)
  } cases[] = {
      {"evil host, page", false, {{"Host", "evil.example"}}, 403, "bad host"},
      {"evil host, api", false, {{"Host", "evil.example:" + port}}, 403, "bad host"},
      {"host with our name in front", false, {{"Host", "127.0.0.1:" + port + ".evil.example"}}, 403, "bad host"},
      {"other port", false, {{"Host", "127.0.0.1:1"}}, 403, "bad host"},
      {"no port", false, {{"Host", "localhost"}}, 403, "bad host"},
      {"evil host, post", true, {{"Host", "evil.example"}}, 403, "bad host"},
      {"evil host, login", true, {{"Host", "evil.example"}}, 403, "bad host"},
      {"localhost", false, {{"Host", "localhost:" + port}}, 200, ""},
      {"LOCALHOST", false, {{"Host", "LOCALHOST:" + port}}, 200, ""},
      {"ipv6 loopback", false, {{"Host", "[::1]:" + port}}, 200, ""},
      {"origin null", true, {{"Origin", "null"}}, 403, "bad origin"},
      {"origin other port", true, {{"Origin", "http://localhost:8788"}, {"Host", "localhost:" + port}}, 403, "bad origin"},
      {"origin other host", true, {{"Origin", "http://evil.example:" + port}}, 403, "bad origin"},
      {"origin garbage", true, {{"Origin", "evil"}}, 403, "bad origin"},
      // This server speaks plain HTTP: its own address with https is another origin.
      {"origin with the wrong scheme", true, {{"Origin", "https://127.0.0.1:" + port}}, 403, "bad origin"},
      {"origin with the wrong scheme, login", true, {{"Origin", "https://127.0.0.1:" + port}}, 403, "bad origin",
       "/api/login"},
      {"matching origin", true, {{"Origin", own}}, 200, ""},
      {"matching origin, localhost", true, {{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}, 200, ""},
      {"cross-site fetch", true, {{"Sec-Fetch-Site", "cross-site"}}, 403, "bad origin"},
      {"same-origin fetch", true, {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"origin wins over fetch site", true, {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"get with foreign origin", false, {{"Origin", "http://evil.example"}}, 200, ""},
      // A feature's server part does whatever its GET asks: another site's page may not ask.
      {"server part, cross-site get", false, {{"Sec-Fetch-Site", "cross-site"}}, 403, "bad origin", "/api/x/none/run"},
      {"server part, get from another origin", false, {{"Origin", "http://evil.example"}}, 403, "bad origin",
       "/api/x/none/run"},
      {"server part, same-origin get", false, {{"Sec-Fetch-Site", "same-origin"}}, 404, "no custom backend",
       "/api/x/none/run"},
      {"server part, own origin", false, {{"Origin", own}}, 404, "no custom backend", "/api/x/none/run"},
      // The tunnel: proxy headers, the public host, and its own origin.
      {"tunnel page", false,
       {{"Host", "abc.trycloudflare.com"}, {"X-Forwarded-Proto", "https"}, {"Cf-Connecting-Ip", "203.0.113.9"},
        {"Cookie", "zem_auth=" + token}},
       200, ""},
      {"tunnel post", true,
       {{"Host", "abc.trycloudflare.com"}, {"Origin", "https://abc.trycloudflare.com"},
        {"Cf-Connecting-Ip", "203.0.113.9"}, {"Cookie", "zem_auth=" + token}},
       200, ""},
      {"tunnel post, host rewritten", true,
       {{"Host", "127.0.0.1:" + port}, {"X-Forwarded-Host", "abc.trycloudflare.com"},
        {"Origin", "https://abc.trycloudflare.com"}, {"Cookie", "zem_auth=" + token}},
       200, ""},
      {"tunnel post from another site", true,
       {{"Host", "abc.trycloudflare.com"}, {"Origin", "https://evil.example"}, {"Cf-Connecting-Ip", "203.0.113.9"},
        {"Cookie", "zem_auth=" + token}},
       403, "bad origin"},
      {"tunnel post, plain origin behind https", true,
       {{"Host", "abc.trycloudflare.com"}, {"Origin", "http://abc.trycloudflare.com"}, {"X-Forwarded-Proto", "https"},
        {"Cookie", cookie}},
       403, "bad origin"},
      {"tunnel post, https", true,
       {{"Host", "abc.trycloudflare.com"}, {"Origin", "https://abc.trycloudflare.com"}, {"X-Forwarded-Proto", "https"},
        {"Cookie", cookie}},
       200, ""},
      {"listed host with a port", false, {{"Host", "remote.test:8443"}, {"Via", "1.1 proxy"}, {"Cookie", cookie}}, 200, ""},
      {"listed name in upper case", false, {{"Host", "REMOTE.TEST"}, {"Via", "1.1 proxy"}, {"Cookie", cookie}}, 200, ""},
      // A page served under a name that resolves to 127.0.0.1 adds a proxy header to its own
      // requests to be taken for a remote caller: only the names served remotely pass.
      {"rebound name with a proxy header, page", false, {{"Host", "evil.example:" + port}, {"Via", "x"}}, 403,
       "bad host", "/"},
      {"rebound name with a proxy header, login", true,
       {{"Host", "evil.example:" + port}, {"Via", "x"}, {"Cf-Connecting-Ip", "198.51.100.77"}}, 403, "bad host",
       "/api/login"},
      {"rebound name with a proxy header and its own origin", true,
       {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}, {"X-Forwarded-For", "1.2.3.4"},
        {"Cookie", cookie}},
       403, "bad host"},
      {"rebound name forwarding a listed name", true,
       {{"Host", "evil.example:" + port}, {"X-Forwarded-Host", test::REMOTE_HOST}, {"Via", "x"}}, 403, "bad host",
       "/api/login"},
      {"forwarded through two proxies", false,
       {{"X-Forwarded-For", "1.2.3.4, 10.0.0.1"}, {"X-Forwarded-Host", "remote.test, inner.example"}, {"Cookie", cookie}},
       200, ""},
      {"forwarded through two proxies, another name first", false,
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Host", "evil.example, remote.test"}}, 403, "bad host"},
      {"listed name only as a suffix", false, {{"Host", "evil-remote.test"}, {"Via", "x"}}, 403, "bad host"},
      {"listed name with something in front", false, {{"Host", "x.remote.test"}, {"Via", "x"}}, 403, "bad host"},
      {"proxied with our own address and no forwarded name", false, {{"X-Forwarded-For", "1.2.3.4"}}, 403, "bad host"},
      {"proxied, our own address forwarding another name", false,
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Host", "evil.example"}}, 403, "bad host"},
      {"proxied, two Host headers", false, {{"Host", test::REMOTE_HOST}, {"Host", "evil.example"}, {"Via", "x"}}, 403,
       "bad host"},
  };
  for (auto& c : cases) {
    std::string path = !c.path.empty() ? c.path : c.name == "evil host, login" ? "/api/login" : "";
    if (c.name == "evil host, page") path = "/";
    if (path.empty()) path = c.post ? "/api/language" : "/api/config";
    Reply r = c.post ? srv.post(path, {{"lang", "ko"}}, c.h) : srv.get(path, c.h);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.data(), json({{"error", c.error}})) << c.name;
    } else {
      EXPECT_FALSE(r.is_login_page()) << c.name;
    }
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << c.name;
  }
}

}  // namespace
}  // namespace quillory
