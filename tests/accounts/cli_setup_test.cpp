// Finding, installing and logging in the claude tool, against the stand-in CLI and a stand-in
// install script server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "accounts/cli_setup.h"
#include "accounts/scoped_env.h"
#include "core/settings.h"
#include "server/http.h"
#include "server/stream.h"
#include "support/http_server.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/progress.h"
#include "util/strings.h"

namespace quillory {
namespace {

fs::path write_script(const fs::path& p, const std::string& body) {
  test::put(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

class CliSetup : public ::testing::Test {
 protected:
  test::TestEnv env;
  test::ScopedEnv vars;
  ~CliSetup() override { end_login(); }

  // PATH without the stand-in, and CLAUDE_BIN searched again as at start.
  void hide_cli() {
    std::string path = std::getenv("PATH");
    vars.set("PATH", path.substr(path.find(':') + 1));
    set_claude_bin(_find_claude());
  }
  fs::path auth_json(const fs::path& config) { return config / "fake-claude" / "auth.json"; }
};

TEST_F(CliSetup, AuthStatusAnswersAreRead) {
  auto status = [](bool authed, const char* method, const char* email = "", const char* plan = "", const char* org = "") {
    return json{{"authed", authed}, {"email", email}, {"plan", plan}, {"org", org}, {"method", method}};
  };
  struct Case {
    const char* name;
    int code;
    std::string out;
    json want;
  } cases[] = {
      {"claude.ai login, pretty-printed", 0,
       "{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\",\n  \"email\": \"a@b.c\",\n  \"orgName\": \"Org\",\n"
       "  \"subscriptionType\": \"max\"\n}\n",
       status(true, "subscription", "a@b.c", "max", "Org")},
      {"logged out exits 1", 1, "{\"loggedIn\": false, \"authMethod\": \"none\"}", status(false, "")},
      {"exit 0 with loggedIn false", 0, "{\"loggedIn\": false}", status(false, "subscription")},
      {"no loggedIn key counts as logged in", 0, "{\"email\": \"x@y.z\"}", status(true, "subscription", "x@y.z")},
      {"API key", 0, "{\"loggedIn\": true, \"authMethod\": \"api_key\", \"apiKeySource\": \"ANTHROPIC_API_KEY\"}",
       status(true, "api_key")},
      {"null and odd fields are empty", 0, "{\"loggedIn\": true, \"email\": null, \"orgName\": 5, \"subscriptionType\": []}",
       status(true, "subscription")},
      {"text answer of an older tool", 0, "Login method: Claude Max account\n", status(true, "")},
      {"a JSON list is no status object", 0, "[1]", status(true, "")},
  };
  for (auto& c : cases) EXPECT_EQ(_read_auth_status(c.code, c.out), c.want) << c.name;
}

TEST_F(CliSetup, PreflightWithoutTheTool) {
  hide_cli();
  ASSERT_EQ(CLAUDE_BIN(), "claude");
  json p = preflight();
  EXPECT_EQ(p["installed"], false);
  EXPECT_EQ(p["authed"], false);
  EXPECT_EQ(p["claude_bin"], "claude");
  // Even a credentials file does not make a missing tool usable.
  test::put(env.home() / ".claude" / ".credentials.json", "{}");
  EXPECT_EQ(preflight()["authed"], false);
}

TEST_F(CliSetup, PreflightWithTheStandIn) {
  struct Case {
    const char* name;
    const char* auth;
    bool creds_file;
    json want;  // the fields compared
  } cases[] = {
      {"claude.ai", "claude.ai", false,
       {{"authed", true}, {"email", "fake-user@example.com"}, {"plan", "max"}, {"org", "Fake Org"}, {"method", "subscription"}}},
      {"API key", "api_key", false, {{"authed", true}, {"email", ""}, {"method", "api_key"}}},
      {"logged out (exit 1)", "none", false, {{"authed", false}, {"method", ""}}},
      {"logged out, credentials file left", "none", true, {{"authed", true}, {"method", "subscription"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars.set("FAKE_CLAUDE_AUTH", c.auth);
    std::error_code ec;
    fs::remove(env.home() / ".claude" / ".credentials.json", ec);
    if (c.creds_file) test::put(env.home() / ".claude" / ".credentials.json", "{\"claudeAiOauth\":{}}");
    json p = preflight();
    EXPECT_EQ(p["installed"], true);
    EXPECT_EQ(p["claude_bin"], CLAUDE_BIN());
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(p[k], v) << k;
  }
}

TEST_F(CliSetup, AStatusAnswerWithoutLoggedInThroughARealChild) {
  // A tool that answers only an e-mail and exits 0, in a folder outside the search path.
  fs::path bin = write_script(env.root() / "other" / "claude", "echo '{\"email\": \"old@tool.example\"}'\n");
  hide_cli();
  set_claude_bin(bin.string());
  json p = preflight();
  EXPECT_EQ(p["installed"], true) << "CLAUDE_BIN names an existing file";
  EXPECT_EQ(p["authed"], true);
  EXPECT_EQ(p["email"], "old@tool.example");
  EXPECT_EQ(p["claude_bin"], bin.string());
}

TEST_F(CliSetup, LoginAddressAndCodePromptRecognised) {
  struct UrlCase {
    std::string line, url;
  } urls[] = {
      {"If the browser didn't open, visit: https://claude.ai/oauth/authorize?code=true&state=ab12", "https://claude.ai/oauth/authorize?code=true&state=ab12"},
      {"visit: https://claude.ai/x?y=1\x1b[0m\r", "https://claude.ai/x?y=1"},
      {"\x1b]8;;https://claude.ai/a\x1b\\link\x1b]8;;\x1b\\", "https://claude.ai/a"},
      {"https://claude.ai/a  https://claude.ai/b", "https://claude.ai/a"},
      {"Opening browser to sign in…", ""},
      {"http://plain.example/x", ""},
      {"see https:// and more", ""},
  };
  for (auto& c : urls) EXPECT_EQ(_login_url_in(c.line), c.url) << c.line;
  struct CodeCase {
    std::string line;
    bool asks;
  } codes[] = {
      {"Paste code here if prompted > ", true}, {"PASTE THE CODE", true}, {"Code: ", true},
      {"Enter your authorization code", true}, {"Authorization Code", true},
      {"Opening browser to sign in…", false}, {"Login successful.", false}, {"barcode", false},
  };
  for (auto& c : codes) EXPECT_EQ(_asks_for_code(c.line), c.asks) << c.line;
}

TEST_F(CliSetup, LoginCapturesTheAddressAndTakesThePastedCode) {
  vars.set("FAKE_CLAUDE_LOGIN_URL_TAIL", "\x1b[0m\x1b[2K");
  vars.set("FAKE_CLAUDE_LOGIN_PROMPT", "pAsTe the code here > ");
  vars.set("FAKE_CLAUDE_LOGIN_CODE", "the-code#state");
  vars.unset("FAKE_CLAUDE_AUTH");
  EXPECT_EQ(claude_login_code("x"), json({{"ok", false}, {"error", "no active login"}})) << "nothing runs yet";
  ASSERT_EQ(claude_login(), json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([] { return login_state()["needs_code"] == true; }));
  EXPECT_EQ(login_state()["running"], true);
  std::string url = login_state()["url"];
  EXPECT_TRUE(starts_with(url, "https://claude.ai/oauth/authorize?code=true")) << url;
  EXPECT_EQ(url.find('\x1b'), std::string::npos) << url;
  EXPECT_NE(url.find("&state="), std::string::npos) << url;
  EXPECT_EQ(claude_login_code("   "), json({{"ok", false}, {"error", "no active login"}})) << "an empty code";
  EXPECT_EQ(claude_login_code("  the-code#state \n"), json({{"ok", true}}));
  fs::path auth = auth_json(env.home() / ".claude");
  ASSERT_TRUE(test::wait_until([&] { return parse_json_or(test::slurp(auth))["code"] == "the-code#state"; }));
  int pid = login_pid();
  ASSERT_TRUE(test::wait_until([&] { return !test::pid_alive(pid); }));
  EXPECT_EQ(preflight()["authed"], true);
  EXPECT_EQ(login_state()["url"], url) << "the slot keeps the last login";
  EXPECT_TRUE(test::wait_until([] { return login_state()["running"] == false; }));
}

TEST_F(CliSetup, ALoginThatEndsWithoutSigningInIsNoLongerRunning) {
  vars.unset("FAKE_CLAUDE_AUTH");
  vars.set("FAKE_CLAUDE_LOGIN_CODE", "the-right-code");
  test::put(auth_json(env.home() / ".claude"), "{\"authMethod\": \"none\"}");
  ASSERT_EQ(claude_login(), json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([] { return login_state()["needs_code"] == true; }));
  EXPECT_EQ(login_state()["running"], true);
  EXPECT_EQ(claude_login_code("a-wrong-code"), json({{"ok", true}})) << "the tool took it";
  EXPECT_TRUE(test::wait_until([] { return login_state()["running"] == false; }));
  EXPECT_EQ(preflight()["authed"], false);
}

TEST_F(CliSetup, ASecondLoginEndsTheFirst) {
  vars.set("FAKE_CLAUDE_LOGIN_PROMPT", "");
  ASSERT_EQ(claude_login(), json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([] { return !login_state()["url"].get<std::string>().empty(); }));
  std::string first_url = login_state()["url"];
  int first = login_pid();
  EXPECT_EQ(login_state()["needs_code"], false) << "no prompt was printed";
  ASSERT_EQ(claude_login(), json({{"ok", true}}));
  int second = login_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::wait_until([&] { return !test::pid_alive(first); }));
  EXPECT_TRUE(test::pid_alive(second));
  // The new process's address, once printed (each login has a state of its own).
  ASSERT_TRUE(test::wait_until([] { return !login_state()["url"].get<std::string>().empty(); }));
  EXPECT_NE(login_state()["url"], first_url);
  EXPECT_EQ(claude_login_code("abc"), json({{"ok", true}}));
  EXPECT_TRUE(test::wait_until([&] { return !test::pid_alive(second); }));
}

// Live `claude auth login` children of this program.
std::vector<long long> running_logins() {
  std::vector<long long> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto pid = parse_int(e.path().filename().string());
    if (!pid || !test::pid_alive(*pid)) continue;
    std::string cmd = test::slurp(e.path() / "cmdline"), stat = test::slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (cmd.find(std::string("auth\0login\0--claudeai", 21)) == std::string::npos || close == std::string::npos) continue;
    auto fields = split(stat.substr(close + 2), ' ');  // state, ppid, ...
    if (fields.size() > 1 && parse_int(fields[1]) == static_cast<long long>(::getpid())) out.push_back(*pid);
  }
  return out;
}

TEST_F(CliSetup, LoginsStartedAtOnceLeaveOneRunning) {
  for (int round = 0; round < 5; ++round) {
    std::thread a([] { claude_login(); }), b([] { claude_login(); });
    a.join();
    b.join();
  }
  std::vector<long long> one = {login_pid()};
  EXPECT_TRUE(test::wait_until([&] { return running_logins() == one; }))
      << running_logins().size() << " logins run; the slot holds " << one[0];
}

TEST_F(CliSetup, LoginOfAnotherConfigurationFolder) {
  fs::path dir = env.root() / "acct2";
  fs::create_directories(dir);
  ASSERT_EQ(claude_login(dir.string()), json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([] { return login_state()["needs_code"] == true; }));
  EXPECT_EQ(claude_login_code("c0de"), json({{"ok", true}}));
  EXPECT_TRUE(test::wait_until([&] { return parse_json_or(test::slurp(auth_json(dir)))["code"] == "c0de"; }));
  EXPECT_FALSE(fs::exists(auth_json(env.home() / ".claude")));
}

TEST_F(CliSetup, LoginThatCannotStart) {
  set_claude_bin((env.root() / "missing" / "claude").string());
  json r = claude_login();
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
}

TEST_F(CliSetup, LogoutRemovesTheCredentialsFiles) {
  vars.unset("FAKE_CLAUDE_AUTH");
  fs::path c1 = env.home() / ".claude" / ".credentials.json", c2 = env.home() / ".claude" / "credentials.json";
  test::put(c1, "{}");
  test::put(c2, "{}");
  EXPECT_EQ(claude_logout(), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(c1));
  EXPECT_FALSE(fs::exists(c2));
  EXPECT_EQ(parse_json_or(test::slurp(auth_json(env.home() / ".claude")))["authMethod"], "none");
  EXPECT_EQ(preflight()["authed"], false);
  // Without the tool it still answers, and nothing is there to remove.
  hide_cli();
  EXPECT_EQ(claude_logout(), json({{"ok", true}}));
}

TEST_F(CliSetup, AccountConfirmationIsStored) {
  EXPECT_FALSE(json_truthy(setting("acct_confirmed", false)));
  EXPECT_EQ(set_account_confirmed(), json({{"ok", true}}));
  EXPECT_EQ(setting("acct_confirmed"), true);
  env.restart();
  EXPECT_EQ(setting("acct_confirmed"), true) << "saved in the settings file";
}

// ---------------------------------------------------------------- installation

class Install : public CliSetup {
 protected:
  test::StandIn site;
  std::vector<json> lines;
  std::mutex mu;

  void SetUp() override {
    settings_update([&](json& r) { r["cli_install_base"] = site.base(); });
    set_progress_tick_interval(0.2);
    hide_cli();
  }
  void TearDown() override { set_progress_tick_interval(8); }
  void serve(const std::string& script) { site.reply("GET", "/install.sh", 200, script, "text/x-shellscript"); }
  // A script line that puts the stand-in where the real installer puts the tool.
  static std::string installs() {
    return std::string("mkdir -p \"$HOME/.local/bin\" && ln -s '") + FAKE_CLAUDE + "' \"$HOME/.local/bin/claude\"\n";
  }
  void run(size_t stop_after = SIZE_MAX) {
    claude_install_stream([&](const json& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
      return lines.size() < stop_after;
    });
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l["type"] == "log") out.push_back(l["line"]);
    return out;
  }
  int ticks() {
    int n = 0;
    for (auto& l : lines) n += l["type"] == "tick";
    return n;
  }
};

TEST_F(Install, StreamsTheInstallerAndFindsTheToolAgain) {
  serve("echo 'Setting up Claude Code...'\necho\nprintf '%300s\\n' | tr ' ' x\necho 'warn' >&2\nsleep 0.7\n" + installs() +
        "echo 'Installation complete!   '\n");
  run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), json({{"type", "log"}, {"line", "설치 스크립트를 내려받습니다…"}}));
  std::vector<std::string> want = {"설치 스크립트를 내려받습니다…", "Setting up Claude Code...", std::string(200, 'x'), "warn",
                                   "Installation complete!"};
  EXPECT_EQ(logs(), want);
  EXPECT_GE(ticks(), 2) << "0.7 s of silence at a 0.2 s interval";
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", true}}));
  EXPECT_EQ(CLAUDE_BIN(), (env.home() / ".local" / "bin" / "claude").string());
  EXPECT_TRUE(_claude_installed());
  EXPECT_EQ(site.count("GET", "/install.sh"), 1);
}

TEST_F(Install, AnInstallerThatLeavesNoToolEndsNotOk) {
  serve("echo 'something went wrong' >&2\nexit 3\n");
  run();
  EXPECT_EQ(logs().back(), "something went wrong");
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"ok", false}}));
  EXPECT_EQ(CLAUDE_BIN(), "claude");
}

TEST_F(Install, AScriptThatCannotBeFetchedRunsNothing) {
  site.reply("GET", "/install.sh", 404, "not here", "text/plain");
  run();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back()["type"], "done");
  EXPECT_EQ(lines.back()["ok"], false);
  EXPECT_NE(lines.back()["error"].get<std::string>().find("404"), std::string::npos) << lines.back();
  // A plain address off this computer is refused before any connection.
  settings_update([&](json& r) { r["cli_install_base"] = "http://example.com"; });
  lines.clear();
  run();
  EXPECT_EQ(lines.back()["ok"], false);
  EXPECT_FALSE(lines.back()["error"].get<std::string>().empty());
}

TEST_F(Install, AReaderThatLeavesStopsTheLinesNotTheInstallation) {
  fs::path marker = env.root() / "finished";
  serve("echo one\necho two\necho three\n" + installs() + "touch '" + marker.string() + "'\n");
  run(2);  // gone after the installer's first line
  EXPECT_EQ(lines.size(), 2u) << "nothing is written after the reader left";
  EXPECT_TRUE(fs::exists(marker)) << "the installer ran to its end";
  EXPECT_EQ(CLAUDE_BIN(), (env.home() / ".local" / "bin" / "claude").string());
}

// ---------------------------------------------------------------- routes

TEST_F(CliSetup, RoutesAndTheirLocalOnlyMarks) {
  struct Case {
    const char* path;
    bool local_only;
  } posts[] = {{"/api/claude-login-code", true}, {"/api/claude-install", true}, {"/api/claude-login", true},
               {"/api/claude-logout", true},     {"/api/account/confirm", false}, {"/api/models/refresh", false},
               {"/api/update/cli", false}};
  for (auto& c : posts) {
    const Route* r = find_route(post_routes(), c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->local_only, c.local_only) << c.path;
  }
  for (const char* p : {"/api/preflight", "/api/login-url", "/api/limits", "/api/update/check"})
    EXPECT_NE(find_route(get_routes(), p), nullptr) << p;

  int pid_before = login_pid();
  json slot_before = login_state();
  test::Server srv;
  const std::string pw = "long-enough-password";
  settings_update([&](json& r) { r["access_password"] = _hash_pw(pw); });
  test::serve_remote_host();
  test::Reply in = srv.post("/api/login", {{"password", pw}}, test::remote());
  std::string cookie = in.header("Set-Cookie");
  auto remote = test::remote({{"Cookie", cookie.substr(0, cookie.find(';'))}});
  for (const char* p : {"/api/claude-install", "/api/claude-login", "/api/claude-logout", "/api/claude-login-code"}) {
    test::Reply r = srv.post(p, json::object(), remote);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.data(), json({{"error", "local only"}})) << p;
  }
  EXPECT_EQ(login_pid(), pid_before) << "no login was started";
  EXPECT_EQ(srv.post("/api/account/confirm", json::object(), remote).data(), json({{"ok", true}}));
  EXPECT_EQ(srv.get("/api/config").data()["acct_confirmed"], true);
  end_login();
  ASSERT_TRUE(test::wait_until([&] { return pid_before == 0 || !test::pid_alive(pid_before); }));
  EXPECT_EQ(srv.post("/api/claude-login-code", {{"code", 5}}).data(), json({{"ok", false}, {"error", "no active login"}}));
  json pf = srv.get("/api/preflight").data();
  EXPECT_EQ(pf["installed"], true);
  EXPECT_EQ(pf["authed"], true);
  ASSERT_TRUE(test::wait_until([&] { return srv.get("/api/login-url").data()["running"] == false; }));
  json slot = srv.get("/api/login-url").data();
  EXPECT_EQ(slot["url"], slot_before["url"]);
  EXPECT_EQ(slot["needs_code"], slot_before["needs_code"]);
}

TEST_F(Install, TheRouteStreamsNdjson) {
  serve("echo hello\n" + installs());
  test::Server srv;
  std::string raw = srv.raw("POST /api/claude-install HTTP/1.1\r\nHost: " + srv.host() +
                                "\r\nContent-Length: 0\r\n\r\n",
                            10000);
  EXPECT_NE(raw.find("application/x-ndjson"), std::string::npos) << raw;
  EXPECT_NE(raw.find("{\"line\":\"hello\",\"type\":\"log\"}"), std::string::npos) << raw;
  EXPECT_NE(raw.find("{\"ok\":true,\"type\":\"done\"}"), std::string::npos) << raw;
}

TEST_F(Install, APageThatGoesAwayLeavesTheInstallerToFinish) {
  fs::path marker = env.root() / "finished";
  serve("echo started\nsleep 1\n" + installs() + "touch '" + marker.string() + "'\n");
  test::Server srv;
  int fd = srv.connect_fd();
  std::string req = "POST /api/claude-install HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("started") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);  // the page is gone while the installer still works
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
  EXPECT_TRUE(test::wait_until([&] { return CLAUDE_BIN() == (env.home() / ".local" / "bin" / "claude").string(); }));
  EXPECT_TRUE(test::wait_until([] { return active_stream_writers() == 0; })) << "the stream's writer ended";
}

}  // namespace
}  // namespace quillory
