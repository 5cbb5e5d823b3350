// Plan limits and the CLI's OAuth credentials, against stand-ins of the token and usage
// endpoints on loopback and the credentials file in a test home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "accounts/limits.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"

namespace quillory {
namespace {

const char* CLIENT_ID = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";

const std::string THREE_WINDOWS =
    R"({"seven_day_sonnet":{"utilization":3.5,"resets_at":"2026-12-24T00:00:00Z"},)"
    R"("five_hour":{"utilization":42,"resets_at":"2026-12-21T12:00:00Z"},)"
    R"("seven_day":{"utilization":17.25,"resets_at":"2026-12-25T09:00:00Z"},"extra_usage":{"is_enabled":false}})";

class Limits : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::StandIn site;
  std::atomic<int> usage_calls{0};

  void SetUp() override {
    reset_limits_state();
    settings_update([&](json& r) {
      r["oauth_usage_base"] = site.base();
      r["oauth_token_base"] = site.base();
    });
    usage_for({{"old-token", {200, THREE_WINDOWS}}, {"new-token", {200, THREE_WINDOWS}}});
  }
  void TearDown() override { reset_limits_state(); }

  fs::path creds_path() { return env.home() / ".claude" / ".credentials.json"; }
  // Credentials whose token expires `in_s` seconds from now (no expiresAt when null).
  void write_creds(std::optional<double> in_s, bool refresh = true, json extra = json::object()) {
    json o = {{"accessToken", "old-token"}, {"scopes", {"user:inference"}}};
    if (refresh) o["refreshToken"] = "old-refresh";
    if (in_s) o["expiresAt"] = static_cast<long long>((now_seconds() + *in_s) * 1000);
    json doc = extra;
    doc["claudeAiOauth"] = o;
    test::put(creds_path(), doc.dump());
  }
  json stored() { return parse_json_or(test::slurp(creds_path()), json()); }
  // The usage endpoint's answer per bearer token; any other token gets 401.
  void usage_for(std::map<std::string, std::pair<int, std::string>> answers) {
    site.on("GET", "/api/oauth/usage", [this, answers](const httplib::Request& q, httplib::Response& r) {
      ++usage_calls;
      std::string auth = q.get_header_value("Authorization");
      auto it = answers.find(auth.substr(auth.find(' ') + 1));
      r.status = it == answers.end() ? 401 : it->second.first;
      r.set_content(it == answers.end() ? R"({"error":"invalid token"})" : it->second.second, "application/json");
    });
  }
  void token_answer(int status, const std::string& body) { site.reply("POST", "/v1/oauth/token", status, body); }
  // What the stand-in saw since the last reset_seen().
  size_t mark_ = 0;
  void reset_seen() { mark_ = site.seen().size(); }
  std::vector<test::StandIn::Seen> seen() {
    auto all = site.seen();
    return {all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end()};
  }
  int renewals() {
    int n = 0;
    for (auto& s : seen()) n += s.method == "POST" && s.path == "/v1/oauth/token";
    return n;
  }
  std::vector<std::string> usage_tokens() {
    std::vector<std::string> out;
    for (auto& s : seen())
      if (s.path == "/api/oauth/usage") out.push_back(s.header("Authorization"));
    return out;
  }
};

TEST_F(Limits, RowsOfTheWindowTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> keys;
  } cases[] = {
      {"all three, in table order", THREE_WINDOWS, {"five_hour", "seven_day", "seven_day_sonnet"}},
      {"sonnet window absent", R"({"five_hour":{"utilization":1},"seven_day":{"utilization":2}})", {"five_hour", "seven_day"}},
      {"sonnet window null", R"({"five_hour":{},"seven_day":{},"seven_day_sonnet":null})", {"five_hour", "seven_day"}},
      {"a window that is no object", R"({"five_hour":5,"seven_day":[1],"seven_day_sonnet":{}})", {"seven_day_sonnet"}},
      {"nothing known", R"({"other":{"utilization":9}})", {}},
      {"not an object", "[1,2]", {}},
  };
  for (auto& c : cases) {
    json rows = _limit_rows(parse_json_or(c.answer, nullptr));
    std::vector<std::string> keys;
    for (auto& r : rows) keys.push_back(r["key"]);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  json rows = _limit_rows(parse_json_or(THREE_WINDOWS));
  EXPECT_EQ(rows[0], json({{"key", "five_hour"}, {"label", "5시간 세션"}, {"utilization", 42}, {"resets_at", "2026-12-21T12:00:00Z"}}));
  EXPECT_EQ(rows[1]["label"], "7일 주간");
  EXPECT_EQ(rows[2]["label"], "주간 Sonnet");
  json bare = _limit_rows(parse_json_or(R"({"five_hour":{}})"));
  EXPECT_TRUE(bare[0]["utilization"].is_null());
  EXPECT_TRUE(bare[0]["resets_at"].is_null());
}

TEST_F(Limits, KeychainTextAndTokenAnswersAreRead) {
  EXPECT_EQ(_creds_from_keychain_text(R"({"claudeAiOauth":{"accessToken":"k"},"x":1})"), json({{"accessToken", "k"}}));
  EXPECT_EQ(_creds_from_keychain_text(R"({"accessToken":"k2"})"), json({{"accessToken", "k2"}}));
  EXPECT_EQ(_creds_from_keychain_text("not json"), std::nullopt);
  EXPECT_EQ(_creds_from_keychain_text("[1]"), std::nullopt);
  EXPECT_EQ(_read_keychain_creds(), std::nullopt) << "no keychain on this system";

  json old = {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 1}, {"scopes", {"s"}}};
  struct Case {
    const char* name;
    std::string answer;
    std::optional<json> want;
  } cases[] = {
      {"everything", R"({"access_token":"A","refresh_token":"R","expires_in":600})",
       json({{"accessToken", "A"}, {"refreshToken", "R"}, {"expiresAt", 1000000 + 600000}, {"scopes", {"s"}}})},
      {"no refresh_token keeps the old one", R"({"access_token":"A","expires_in":10})",
       json({{"accessToken", "A"}, {"refreshToken", "r"}, {"expiresAt", 1000000 + 10000}, {"scopes", {"s"}}})},
      {"no expires_in is an hour", R"({"access_token":"A"})",
       json({{"accessToken", "A"}, {"refreshToken", "r"}, {"expiresAt", 1000000 + 3600000}, {"scopes", {"s"}}})},
      {"no access_token", R"({"refresh_token":"R"})", std::nullopt},
      {"access_token not text", R"({"access_token":5})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(_renewed_credentials(old, c.answer, 1000000), c.want) << c.name;
}

TEST_F(Limits, TokenFromTheCredentialsFile) {
  EXPECT_EQ(_oauth_token(), std::make_pair(std::optional<std::string>(), 0LL)) << "no file";
  test::put(creds_path(), "{broken");
  EXPECT_EQ(_oauth_token().first, std::nullopt);
  test::put(creds_path(), R"({"other":1})");
  EXPECT_EQ(_oauth_token().first, std::nullopt);
  test::put(creds_path(), R"({"claudeAiOauth":{"accessToken":"t1","expiresAt":1766300000000}})");
  EXPECT_EQ(_oauth_token(), std::make_pair(std::optional<std::string>("t1"), 1766300000000LL));
  test::put(creds_path(), R"({"claudeAiOauth":{"accessToken":"t2"}})");
  EXPECT_EQ(_oauth_token(), std::make_pair(std::optional<std::string>("t2"), 0LL));
  EXPECT_EQ(fetch_limits(), json({{"error", "token_expired"}})) << "t2 is refused, no way to renew";
}

TEST_F(Limits, RenewalBeforeTheFetch) {
  struct Case {
    const char* name;
    double expires_in;
    std::string answer;
    int renewals;
    std::string token_used, refresh_after;
    double expiry_after_s;  // 0: unchanged
  } cases[] = {
      {"expires in 30 s: renewed", 30, R"({"access_token":"new-token","refresh_token":"new-refresh","expires_in":7200})", 1,
       "new-token", "new-refresh", 7200},
      {"expires in 5 min: used as it is", 300, R"({"access_token":"new-token"})", 0, "old-token", "old-refresh", 0},
      {"answer without refresh_token", 30, R"({"access_token":"new-token","expires_in":60})", 1, "new-token",
       "old-refresh", 60},
      {"answer without expires_in", 30, R"({"access_token":"new-token","refresh_token":"r2"})", 1, "new-token", "r2", 3600},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_seen();
    reset_limits_state();
    write_creds(c.expires_in);
    long long before = stored()["claudeAiOauth"]["expiresAt"];
    token_answer(200, c.answer);
    double t0 = now_seconds();
    json r = fetch_limits();
    ASSERT_EQ(r["limits"].size(), 3u) << r;
    EXPECT_EQ(renewals(), c.renewals);
    EXPECT_EQ(usage_tokens(), std::vector<std::string>{"Bearer " + c.token_used});
    json o = stored()["claudeAiOauth"];
    EXPECT_EQ(o["accessToken"], c.token_used);
    EXPECT_EQ(o["refreshToken"], c.refresh_after);
    if (c.expiry_after_s == 0) {
      EXPECT_EQ(o["expiresAt"], before);
    } else {
      double got = o["expiresAt"].get<double>() / 1000;
      EXPECT_GE(got, t0 + c.expiry_after_s - 1);
      EXPECT_LE(got, now_seconds() + c.expiry_after_s + 1);
    }
  }
}

TEST_F(Limits, TheRenewalRequestAndTheRewrittenFile) {
  write_creds(10, true, {{"mcpOAuth", {{"srv", {{"token", "keep-me"}}}}}});
  ::chmod(creds_path().c_str(), 0644);
  token_answer(200, R"({"access_token":"new-token","refresh_token":"new/refresh+1","expires_in":3600})");
  ASSERT_EQ(_refresh_oauth(), "new-token");
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "claude-code/2.1.110");
  EXPECT_EQ(seen[0].body, std::string("grant_type=refresh_token&refresh_token=old-refresh&client_id=") + CLIENT_ID);
  json doc = stored();
  EXPECT_EQ(doc["mcpOAuth"], json({{"srv", {{"token", "keep-me"}}}})) << "other keys of the file stay";
  EXPECT_EQ(doc["claudeAiOauth"]["scopes"], json({"user:inference"})) << "other keys of the login stay";
  EXPECT_EQ(doc["claudeAiOauth"]["refreshToken"], "new/refresh+1");
  EXPECT_EQ(test::mode_of(creds_path()), 0600);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(creds_path().parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".credentials.json"}) << "no temporary file is left";
  // A renewed token still good for more than a minute is answered without a request; the
  // next renewal sends the renewed refresh token, form-encoded.
  ASSERT_EQ(_refresh_oauth(), "new-token");
  EXPECT_EQ(renewals(), 1);
  json o = doc["claudeAiOauth"];
  o["expiresAt"] = static_cast<long long>(now_seconds() * 1000);
  doc["claudeAiOauth"] = o;
  test::put(creds_path(), doc.dump());
  settings_update([](json& r) { r["oauth_client_id"] = "00000000-0000-4000-8000-000000000001"; });
  ASSERT_EQ(_refresh_oauth(), "new-token");
  EXPECT_EQ(site.seen().back().body,
            "grant_type=refresh_token&refresh_token=new%2Frefresh%2B1&client_id=00000000-0000-4000-8000-000000000001");
}

TEST_F(Limits, AFailedRenewalWaitsOutItsCoolDown) {
  write_creds(-5);
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {{"server error", 500, "{}"}, {"no access_token", 200, R"({"token_type":"bearer"})"}, {"not JSON", 200, "<html>"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_limits_state();
    reset_seen();
    token_answer(c.status, c.body);
    EXPECT_EQ(_refresh_oauth(), std::nullopt);
    EXPECT_EQ(_refresh_oauth(), std::nullopt);
    EXPECT_EQ(renewals(), 1) << "no second request within 180 s";
    EXPECT_EQ(stored()["claudeAiOauth"]["accessToken"], "old-token") << "the file is left alone";
  }
  // Without a refresh token there is nothing to send.
  reset_limits_state();
  reset_seen();
  write_creds(-5, false);
  EXPECT_EQ(_refresh_oauth(), std::nullopt);
  EXPECT_EQ(renewals(), 0);
}

TEST_F(Limits, RenewalsAtOnceSendOneRequest) {
  write_creds(5);
  site.on("POST", "/v1/oauth/token", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.set_content(R"({"access_token":"new-token","expires_in":3600})", "application/json");
  });
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = _refresh_oauth(); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, "new-token");
  EXPECT_EQ(renewals(), 1) << "the ones that waited find the file renewed";
}

TEST_F(Limits, CachedForAMinuteErrorsNever) {
  write_creds(3600);
  json a = fetch_limits();
  json b = fetch_limits();
  ASSERT_TRUE(a.contains("fetched_at")) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(usage_calls, 1);
  reset_limits_state();
  usage_for({{"old-token", {500, "{}"}}});
  EXPECT_EQ(fetch_limits(), json({{"error", "http_500"}}));
  EXPECT_EQ(fetch_limits(), json({{"error", "http_500"}}));
  EXPECT_EQ(usage_calls, 3) << "each failed fetch asks again";
}

TEST_F(Limits, ErrorsOfTheFetch) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"no credentials", [&] { std::error_code ec; fs::remove(creds_path(), ec); }, "no_credentials"},
      {"429", [&] { usage_for({{"old-token", {429, R"({"error":"rate"})"}}}); }, "http_429"},
      {"403", [&] { usage_for({{"old-token", {403, "{}"}}}); }, "http_403"},
      {"not JSON", [&] { usage_for({{"old-token", {200, "<html>"}}}); }, "fetch_failed"},
      {"nobody listening", [&] { settings_update([&](json& r) { r["oauth_usage_base"] = "http://127.0.0.1:1"; }); },
       "fetch_failed"},
      {"a plain address off this computer", [&] { settings_update([&](json& r) { r["oauth_usage_base"] = "http://example.com"; }); },
       "fetch_failed"},
      {"401 and the renewal refused", [&] {
         usage_for({});
         token_answer(400, R"({"error":"invalid_grant"})");
       }, "token_expired"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_limits_state();
    settings_update([&](json& r) { r["oauth_usage_base"] = site.base(); });
    write_creds(3600);
    c.setup();
    EXPECT_EQ(fetch_limits(), json({{"error", c.error}}));
  }
}

TEST_F(Limits, A401IsRenewedAndFetchedAgain) {
  // No expiry known: the token is tried as it is, refused, renewed and tried again.
  write_creds(std::nullopt);
  usage_for({{"new-token", {200, THREE_WINDOWS}}});
  token_answer(200, R"({"access_token":"new-token","expires_in":3600})");
  json r = fetch_limits();
  EXPECT_EQ(r["limits"].size(), 3u) << r;
  EXPECT_EQ(usage_tokens(), (std::vector<std::string>{"Bearer old-token", "Bearer new-token"}));
  EXPECT_EQ(renewals(), 1);
  // A second refusal after the renewal is an expired login.
  reset_limits_state();
  write_creds(std::nullopt);
  usage_for({});
  EXPECT_EQ(fetch_limits(), json({{"error", "token_expired"}}));
}

TEST_F(Limits, TheNudgeLetsTheCliRenewItself) {
  // The CLI renews an expired token when it checks its login: this one writes a new file.
  json renewed = {{"claudeAiOauth", {{"accessToken", "cli-token"}, {"expiresAt", 4102444800000LL}}}};
  fs::path bin = env.root() / "nudge" / "claude";
  test::put(bin, "#!/bin/sh\n[ \"$1 $2\" = 'auth status' ] && printf '%s' '" + renewed.dump() + "' > \"$HOME/.claude/.credentials.json\"\nexit 0\n");
  ::chmod(bin.c_str(), 0755);
  set_claude_bin(bin.string());
  write_creds(-30, false);  // expired, and no refresh token of our own
  usage_for({{"cli-token", {200, THREE_WINDOWS}}});
  json r = fetch_limits();
  EXPECT_EQ(r["limits"].size(), 3u) << r;
  EXPECT_EQ(usage_tokens(), std::vector<std::string>{"Bearer cli-token"});
  EXPECT_EQ(renewals(), 0);
}

TEST_F(Limits, TheUsageRequestAndTheRoute) {
  write_creds(3600);
  test::Server srv;
  json r = srv.get("/api/limits").data();
  ASSERT_EQ(r["limits"].size(), 3u) << r;
  EXPECT_TRUE(r["fetched_at"].is_number());
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("User-Agent"), "claude-code/2.1.110");
  reset_limits_state();
  std::error_code ec;
  fs::remove(creds_path(), ec);
  test::Reply none = srv.get("/api/limits");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.data(), json({{"error", "no_credentials"}}));
}

}  // namespace
}  // namespace quillory
