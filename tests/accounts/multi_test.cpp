// Several CLI accounts: the account list in the settings, runs of the stand-in CLI under each
// account's folder, pinning the main account, the login-status cache, per-account MCP servers
// with their pseudo-terminal login, and the /api/ma/ routes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "accounts/multi.h"
#include "accounts/multi_mcp.h"
#include "accounts/cli_setup.h"
#include "accounts/limits.h"
#include "accounts/scoped_env.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "engine/board.h"
#include "engine/review.h"
#include "engine/runner.h"
#include "extensions/custom.h"
#include "support/http_server.h"
#include "support/stand_in.h"
#include "support/test_env.h"
#include "support/transcripts.h"
#include "support/wait.h"
#include "util/fs.h"
#include "workspace/sessions.h"
#include "workspace/transcripts.h"
#include "util/clock.h"
#include "util/strings.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::slurp;
using test::wait_until;

std::atomic<double> g_clock{1'000'000};
double test_clock() { return g_clock.load(); }

class Multi : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_ = env.root() / "features" / "multiaccount" / "meta.json";
    _ma_set_meta_path_for_tests(meta_.string());
    g_clock = 1'000'000;
    _ma_set_clock_for_tests(test_clock);
    log_ = (env.root() / "fake.log").string();
    vars.set("FAKE_CLAUDE_LOG", log_);
    vars.set("IS_SANDBOX", "1");
    vars.unset("FAKE_CLAUDE_AUTH");
    _ma_reset_caches();
    _ma_mcp_forget_lists();
    _ma_mcp_end_login();
    mode(true);
  }
  void TearDown() override {
    _ma_mcp_end_login();
    _ma_set_meta_path_for_tests("");
    _ma_set_clock_for_tests(nullptr);
  }
  void mode(bool on) {
    put(meta_, on ? R"({"id": "multiaccount", "enabled": true})" : R"({"id": "multiaccount", "name": "여러 계정"})");
  }
  std::string add(const std::string& alias) {
    json r = ma_add(alias);
    EXPECT_EQ(r.value("ok", false), true) << r;
    return json_str(r, "id");
  }
  fs::path dir_of(const std::string& id) { return fs::path(json_str(*_ma_find(id), "dir")); }
  // A claude.ai login of the stand-in, kept in that configuration folder.
  void log_in(const fs::path& config, const std::string& email) {
    put(config / "fake-claude" / "auth.json", json({{"authMethod", "claude.ai"}, {"email", email}}).dump());
  }
  std::vector<json> runs() { return test::fake_log_lines(log_); }
  // `claude auth status` calls per CLAUDE_CONFIG_DIR ("" without one).
  std::map<std::string, int> status_calls() {
    std::map<std::string, int> n;
    for (auto& r : runs())
      if (r["argv"].size() >= 2 && r["argv"][0] == "auth" && r["argv"][1] == "status")
        ++n[r["env"].value("CLAUDE_CONFIG_DIR", "")];
    return n;
  }
  // The worker's pick, then the run.
  void rerun(long long id) {
    db().run("UPDATE cards SET status='running' WHERE id=?", {id});
    run_card(id);
  }
  void log_out(const fs::path& config) { put(config / "fake-claude" / "auth.json", R"({"authMethod": "none"})"); }
  std::string config_of(const json& run) { return run.is_object() ? run["env"].value("CLAUDE_CONFIG_DIR", "") : "<no run>"; }

  test::TestEnv env;
  test::ScopedEnv vars;
  fs::path meta_;
  std::string log_;
};

TEST_F(Multi, IdsAliasesAndTheActiveAccount) {
  EXPECT_EQ(add("하나"), "a1");
  EXPECT_EQ(add("둘"), "a2");
  EXPECT_EQ(add("셋"), "a3");
  EXPECT_EQ(dir_of("a2"), fs::path(MA_DIR()) / "a2");
  EXPECT_TRUE(is_dir(dir_of("a2")));
  put(dir_of("a2") / ".claude.json", R"({"oauthAccount":{"emailAddress":"old@example.com"}})");

  EXPECT_EQ(ma_remove("a2"), json({{"ok", true}}));
  EXPECT_EQ(ma_remove("a2"), json({{"error", "not found"}}));
  json again = ma_add("다시");
  EXPECT_EQ(again["id"], "a2") << "the smallest free number";
  EXPECT_EQ(again["login_cmd"], "CLAUDE_CONFIG_DIR=\"" + (fs::path(MA_DIR()) / "a2").string() + "\" claude");
  EXPECT_TRUE(is_file(dir_of("a2") / ".claude.json")) << "the removed account's folder stays and is used again";

  struct {
    std::string id, alias;
    json want;
    std::string stored;
  } aliases[] = {
      {"a1", "  " + std::string(25, 'x') + "  ", {{"ok", true}}, std::string(20, 'x')},
      {"a1", "가나다라마바사아자차카타파하가나다라마바사아", {{"ok", true}}, "가나다라마바사아자차카타파하가나다라마바"},
      {"a1", "   ", {{"error", "alias required"}}, "가나다라마바사아자차카타파하가나다라마바"},
      {"a9", "누구", {{"error", "not found"}}, ""},
      {"main", " 본계정 ", {{"ok", true}}, ""},
  };
  for (auto& c : aliases) {
    EXPECT_EQ(ma_alias(c.id, c.alias), c.want) << c.id << " " << c.alias;
    if (!c.stored.empty()) EXPECT_EQ(json_str(*_ma_find(c.id), "alias"), c.stored);
  }
  EXPECT_EQ(setting("ma_main_alias"), "본계정");
  EXPECT_EQ(ma_add(" \t "), json({{"error", "alias required"}}));
  EXPECT_EQ(json_str(ma_add(std::string(25, 'y')), "alias"), std::string(20, 'y'));

  EXPECT_EQ(ma_set_active("a9"), json({{"error", "not found"}}));
  EXPECT_EQ(ma_set_active("a3"), json({{"ok", true}, {"active", "a3"}}));
  EXPECT_EQ(_ma_active(), "a3");
  EXPECT_EQ(ma_remove("a3"), json({{"ok", true}}));
  EXPECT_EQ(setting("ma_active"), "") << "removing the active account makes the main one active";
  EXPECT_EQ(_ma_active(), "main");
  EXPECT_EQ(ma_set_active("a1")["active"], "a1");
  EXPECT_EQ(ma_set_active("main"), json({{"ok", true}, {"active", ""}}));
}

TEST_F(Multi, TheModeFollowsTheFeatureSwitch) {
  std::string a1 = add("일");
  ma_set_active(a1);
  EXPECT_EQ(_ma_env(), (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", dir_of(a1).string()}}));
  for (const char* text : {R"({"id": "multiaccount"})", R"({"enabled": "yes"})", "[true]", "not json"}) {
    put(meta_, text);
    EXPECT_FALSE(_ma_enabled()) << text;
    EXPECT_TRUE(_ma_env(a1).empty()) << text;
    EXPECT_TRUE(_ma_env().empty()) << text;
    EXPECT_TRUE(_ma_extra_projects_dirs().empty()) << text;
  }
  fs::remove(meta_);
  EXPECT_FALSE(_ma_enabled());

  // Switching the feature on through the custom features pins the main account at once.
  fs::path features = meta_.parent_path().parent_path();
  put(meta_, R"({"id": "multiaccount", "name": "여러 계정", "enabled": false})");
  set_custom_dir_for_tests(features.string());
  put(env.home() / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"main-token"}})");
  json on = custom_toggle("multiaccount");
  set_custom_dir_for_tests("");
  EXPECT_EQ(on["enabled"], true) << on;
  EXPECT_TRUE(_ma_enabled());
  EXPECT_EQ(setting("ma_main_dir"), (fs::path(MA_DIR()) / "main").string());
  EXPECT_EQ(_ma_env("main"), (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", _ma_main_dir()}}));
}

TEST_F(Multi, RoutesAnswerOnlyWhileTheModeIsOn) {
  test::Server srv;
  mode(false);
  for (auto [method, path] : {std::pair{"GET", "/api/ma/accounts"}, {"POST", "/api/ma/accounts"}, {"GET", "/api/ma/zzz"},
                              {"POST", "/api/ma/mcp/a1/add"}}) {
    auto r = std::string(method) == "GET" ? srv.get(path) : srv.post(path, {{"alias", "x"}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.data(), json({{"error", "disabled"}})) << path;
  }
  EXPECT_FALSE(is_dir(MA_DIR())) << "nothing was made";

  mode(true);
  auto added = srv.post("/api/ma/accounts", {{"alias", "회사"}});
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.data()["id"], "a1");
  EXPECT_EQ(srv.post("/api/ma/alias", {{"id", " a1 "}, {"alias", "회사 계정"}}).data(), json({{"ok", true}}));
  EXPECT_EQ(srv.post("/api/ma/active", {{"id", "a1"}}).data()["active"], "a1");
  json list = srv.get("/api/ma/accounts").data();
  EXPECT_EQ(list["active"], "a1");
  ASSERT_EQ(list["accounts"].size(), 1u) << list;
  EXPECT_EQ(list["accounts"][0]["alias"], "회사 계정");
  EXPECT_EQ(list["main"]["pinned"], true) << "listing pins the main account";

  struct {
    const char* method;
    std::string path;
    int status;
    json want;
  } cases[] = {
      {"GET", "/api/ma/nothing-here", 404, {{"error", "not found"}}},
      {"POST", "/api/ma/accounts/a1/rename", 404, {{"error", "not found"}}},
      {"GET", "/api/ma/limits/a7", 200, {{"error", "not found"}}},
      {"GET", "/api/ma/limits/main", 200, {{"error", "not found"}}},
      {"GET", "/api/ma/mcp/a7", 200, {{"error", "not found"}}},
      {"GET", "/api/ma/mcp/login-status", 200, {{"running", false}, {"done", false}, {"url", ""}}},
      {"POST", "/api/ma/login", 200, {{"ok", false}, {"error", "not found"}}},
      {"POST", "/api/ma/mcp/login-input", 200, {{"error", "no login in progress"}}},
      {"POST", "/api/ma/accounts/a%37/remove", 200, {{"error", "not found"}}},
  };
  for (auto& c : cases) {
    auto r = std::string(c.method) == "GET" ? srv.get(c.path) : srv.post(c.path, {{"id", "a7"}, {"text", "x"}});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.data(), c.want) << c.path;
  }

  // The logins are for this computer only.
  const std::string pw = "long-enough-password";
  settings_update([&](json& r) { r["access_password"] = _hash_pw(pw); });
  test::serve_remote_host();
  auto login = srv.post("/api/login", {{"password", pw}}, test::remote());
  ASSERT_EQ(login.data(), json({{"ok", true}}));
  std::string cookie = login.header("Set-Cookie");
  auto remote = test::remote({{"Cookie", cookie.substr(0, cookie.find(';'))}});
  for (const char* path : {"/api/ma/login", "/api/ma/mcp/login-input", "/api/ma/mcp/a1/login"}) {
    auto r = srv.post(path, {{"id", "a1"}, {"name", "x"}, {"text", "x"}}, remote);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.data(), json({{"error", "local only"}})) << path;
  }
  EXPECT_EQ(srv.get("/api/ma/accounts", remote).status, 200);
  EXPECT_EQ(srv.post("/api/ma/accounts/a1/remove", json::object(), remote).data(), json({{"ok", true}}));
}

TEST_F(Multi, CardsRunUnderTheirAccountsFolder) {
  std::string a1 = add("일"), a2 = add("이");
  long long own = env.add_card({{"prompt", "일 계정"}, {"status", "running"}, {"account", a1}});
  run_card(own);
  EXPECT_EQ(config_of(test::fake_log_for(log_, own)), dir_of(a1).string());

  // The active account runs a card without one, and the card keeps it.
  ma_set_active(a2);
  long long follows = env.add_card({{"prompt", "활성 계정"}, {"status", "running"}});
  run_card(follows);
  EXPECT_EQ(config_of(test::fake_log_for(log_, follows)), dir_of(a2).string());
  EXPECT_EQ(env.card(follows)["account"], a2);

  // A folder deleted behind our back: the default login, no variable.
  fs::remove_all(dir_of(a1));
  long long gone = env.add_card({{"prompt", "폴더 없음"}, {"status", "running"}, {"account", a1}});
  run_card(gone);
  json run = test::fake_log_for(log_, gone);
  ASSERT_TRUE(run.is_object());
  EXPECT_FALSE(run["env"].contains("CLAUDE_CONFIG_DIR")) << run;

  // Mode off: every run uses the default login.
  mode(false);
  long long off = env.add_card({{"prompt", "꺼짐"}, {"status", "running"}, {"account", a2}});
  run_card(off);
  EXPECT_FALSE(test::fake_log_for(log_, off)["env"].contains("CLAUDE_CONFIG_DIR"));
}

TEST_F(Multi, AnsweringWithAnotherAccountMovesTheSession) {
  std::string a1 = add("일"), a2 = add("이"), a3 = add("삼");
  long long id = env.add_card({{"prompt", "시작"}, {"status", "running"}, {"account", a1}});
  run_card(id);
  std::string sid = json_str(env.card(id), "session_id");
  ASSERT_FALSE(sid.empty()) << env.card(id);
  auto transcript = _find_session_jsonl(sid);
  ASSERT_EQ(transcript.size(), 1u);
  fs::path project = fs::path(transcript[0]).parent_path().filename();

  ASSERT_TRUE(answer_card(id, "이어서", "", "", "", a2));
  EXPECT_EQ(env.card(id)["account"], a2);
  EXPECT_TRUE(is_file(dir_of(a2) / "projects" / project / (sid + ".jsonl")));
  EXPECT_TRUE(is_file(transcript[0])) << "the source stays";
  rerun(id);
  auto lines = runs();
  json resumed = lines.back();
  EXPECT_EQ(config_of(resumed), dir_of(a2).string());
  EXPECT_EQ(test::resumed_session(resumed), sid);
  EXPECT_NE(env.card(id)["status"], "error") << "the CLI found the copied session: " << env.card(id);

  // A copy that cannot be made keeps the card on its account; it still continues.
  put(dir_of(a3) / "projects", "a file where the folder should be");
  ASSERT_TRUE(answer_card(id, "한 번 더", "", "", "", a3));
  EXPECT_EQ(env.card(id)["account"], a2);
  rerun(id);
  EXPECT_EQ(config_of(runs().back()), dir_of(a2).string());
  EXPECT_EQ(test::resumed_session(runs().back()), sid);

  // A failed card without a session starts over under the account asked for, when it is one.
  long long failed = env.add_card({{"prompt", "다시"}, {"status", "error"}, {"account", a1}});
  ASSERT_TRUE(answer_card(failed, "", "", "", "", "a9"));
  EXPECT_EQ(env.card(failed)["account"], a1);
  db().run("UPDATE cards SET status='error' WHERE id=?", {failed});
  ASSERT_TRUE(answer_card(failed, "", "", "", "", "main"));
  EXPECT_EQ(env.card(failed)["account"], "main");
}

TEST_F(Multi, IntakeNamesAnAccountOnlyWhenItIsNotTheActiveOne) {
  std::string a1 = add("일"), a2 = add("이");
  ma_set_active(a1);
  struct {
    std::string active, asked, stored;
  } cases[] = {
      {a1, "", ""},          {a1, a1, ""},   {a1, " " + a2 + " ", a2}, {a1, "main", "main"},
      {a1, "a9", ""},        {"", "main", ""}, {"", a1, a1},
  };
  for (auto& c : cases) {
    ma_set_active(c.active);
    json made = create_card({{"prompt", "계정 " + c.asked}, {"account", c.asked}});
    ASSERT_TRUE(made.contains("id")) << made;
    EXPECT_EQ(env.card(made["id"])["account"], c.stored) << "active " << c.active << ", asked " << c.asked;
  }
  mode(false);
  json off = create_card({{"prompt", "꺼짐"}, {"account", a2}});
  EXPECT_EQ(env.card(off["id"])["account"], "") << "one account: nothing named";
}

TEST_F(Multi, ChatsRunUnderTheirAccount) {
  std::string a1 = add("일"), a2 = add("이");
  ma_set_active(a2);
  test::Server srv;
  struct {
    std::string account, config;
  } cases[] = {
      {a1, dir_of(a1).string()},
      {"", dir_of(a2).string()},  // the active one
      {"a9", ""},                 // unknown: the default login
  };
  for (auto& c : cases) {
    auto r = srv.post("/api/chat", {{"prompt", "안녕 " + c.account}, {"account", c.account}});
    ASSERT_EQ(r.status, 200) << r.body;
    json run = runs().back();
    ASSERT_EQ(run["argv"][0], "-p") << run;
    EXPECT_EQ(run["env"].value("CLAUDE_CONFIG_DIR", ""), c.config) << c.account;
  }
}

TEST_F(Multi, ContinuingASessionMovesItOnlyWhenItsTranscriptIsCopied) {
  std::string a1 = add("일"), a2 = add("이"), a3 = add("삼");
  long long first = env.add_card({{"prompt", "시작"}, {"status", "running"}, {"account", a1}});
  run_card(first);
  std::string sid = json_str(env.card(first), "session_id");
  ASSERT_FALSE(sid.empty());
  auto found = _find_session_jsonl(sid);
  ASSERT_EQ(found.size(), 1u) << "the account's projects folder is searched";
  EXPECT_TRUE(starts_with(found[0], (dir_of(a1) / "projects").string())) << found[0];
  fs::path project = fs::path(found[0]).parent_path().filename();
  EXPECT_EQ(_ma_account_of_session(sid), a1);
  test::Server srv;
  EXPECT_EQ(srv.get("/api/session-account/" + sid).data(), json({{"account", a1}}));
  test::write_transcript(project.string(), "default-session", "{}\n");
  EXPECT_EQ(_ma_account_of_session("default-session"), "main");

  fs::remove_all(dir_of(a3));
  struct {
    std::string chosen, account;
    size_t copies;
  } cases[] = {
      {a1, a1, 1},      // its own account: nothing copied
      {"a9", a1, 1},    // unknown
      {a3, a1, 1},      // its folder is gone: no copy, the session stays
      {a2, a2, 2},
  };
  for (auto& c : cases) {
    json r = session_continue_card(project.string(), sid, "계속 " + c.chosen, "", "", "", c.chosen);
    ASSERT_EQ(r.value("ok", false), true) << r;
    EXPECT_EQ(env.card(r["card_id"])["account"], c.account) << c.chosen;
    EXPECT_EQ(_find_session_jsonl(sid).size(), c.copies) << c.chosen;
  }
  EXPECT_FALSE(fs::exists(dir_of(a3))) << "a deleted account folder is not made again";
  EXPECT_TRUE(is_file(dir_of(a2) / "projects" / project / (sid + ".jsonl")));

  // The continuation under the account it moved to resumes the copy.
  json last = session_continue_card(project.string(), sid, "이어서", "", "", "", a2);
  long long id = last["card_id"];
  rerun(id);
  json run = test::fake_log_for(log_, id);
  EXPECT_EQ(config_of(run), dir_of(a2).string());
  EXPECT_EQ(test::resumed_session(run), sid);
  EXPECT_NE(env.card(id)["status"], "error") << env.card(id);
}

TEST_F(Multi, ALoginThroughTheCliDropsThatFoldersStatusAndEveryAccountsLimits) {
  EXPECT_EQ(ma_login("main"), json({{"ok", false}, {"error", "not pinned"}}));
  EXPECT_EQ(ma_login("a9"), json({{"ok", false}, {"error", "not found"}}));
  test::StandIn site;
  site.reply("GET", "/api/oauth/usage", 200, R"({"five_hour":{"utilization":12,"resets_at":"x"}})");
  settings_update([&](json& r) { r["oauth_usage_base"] = site.base(); });
  std::string a1 = add("일");
  put(dir_of(a1) / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"a1-token"}})");
  log_out(dir_of(a1));
  ASSERT_EQ(ma_list()["accounts"][0]["logged_in"], false);
  ASSERT_EQ(ma_limits(a1)["limits"][0]["utilization"], 12);
  site.reply("GET", "/api/oauth/usage", 200, R"({"five_hour":{"utilization":50,"resets_at":"x"}})");
  ASSERT_EQ(ma_limits(a1)["limits"][0]["utilization"], 12) << "cached";

  ASSERT_EQ(ma_login(a1), json({{"ok", true}}));
  ASSERT_TRUE(wait_until([] { return login_state()["needs_code"] == true; })) << login_state();
  json login_run = runs().back();
  EXPECT_EQ(login_run["argv"], json({"auth", "login", "--claudeai"}));
  EXPECT_EQ(config_of(login_run), dir_of(a1).string());
  ASSERT_EQ(claude_login_code("code-1"), json({{"ok", true}}));

  // The clock stands still: only the ended login can have dropped the cached entries.
  EXPECT_TRUE(wait_until([&] { return ma_list()["accounts"][0]["logged_in"] == true; })) << ma_list();
  EXPECT_EQ(status_calls()[dir_of(a1).string()], 2);
  EXPECT_TRUE(wait_until([&] { return ma_limits(a1)["limits"][0]["utilization"] == 50; })) << ma_limits(a1);
  end_login();
}

TEST_F(Multi, PinningCopiesTheLoginAndLinksTheSessions) {
  fs::path claude = env.home() / ".claude";
  put(claude / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"main-token","expiresAt":1}})");
  put(claude / ".claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com","organizationName":"나"}})");
  put(claude / "projects" / "-p" / "kept.jsonl", "shared\n");
  put(claude / "projects" / "-p" / "same.jsonl", "shared copy\n");
  // Sessions a run wrote into the pinned folder before its link existed.
  fs::path main = fs::path(MA_DIR()) / "main";
  put(main / "projects" / "-p" / "moved.jsonl", "from pinned\n");
  put(main / "projects" / "-p" / "same.jsonl", "pinned copy\n");
  put(main / "projects" / "-q" / "other.jsonl", "new project\n");

  json pin = _ma_autopin_main();
  EXPECT_EQ(pin, json({{"pinned", true}, {"needs_login", false}}));
  EXPECT_EQ(setting("ma_main_dir"), main.string());
  EXPECT_EQ(test::mode_of(main / ".credentials.json"), 0600);
  EXPECT_EQ(slurp(main / ".credentials.json"), slurp(claude / ".credentials.json"));
  EXPECT_EQ(slurp(main / ".claude.json"), slurp(claude / ".claude.json"));
  EXPECT_EQ(_ma_token(main.string()).first, "main-token");
  EXPECT_TRUE(fs::is_symlink(main / "projects"));
  EXPECT_EQ(fs::read_symlink(main / "projects"), claude / "projects");
  EXPECT_EQ(slurp(claude / "projects" / "-p" / "moved.jsonl"), "from pinned\n");
  EXPECT_EQ(slurp(claude / "projects" / "-p" / "same.jsonl"), "shared copy\n") << "a taken name is not replaced";
  EXPECT_EQ(slurp(main / "projects.unmerged" / "-p" / "same.jsonl"), "pinned copy\n") << "nor is the pinned copy lost";
  EXPECT_FALSE(fs::exists(main / "projects.unmerged" / "-p" / "moved.jsonl"));
  EXPECT_EQ(slurp(claude / "projects" / "-q" / "other.jsonl"), "new project\n");
  EXPECT_EQ(slurp(claude / ".credentials.json"), R"({"claudeAiOauth":{"accessToken":"main-token","expiresAt":1}})")
      << "the default folder is only read";

  auto snapshot = [&] {
    std::vector<std::string> all;
    for (auto& e : fs::recursive_directory_iterator(env.home())) all.push_back(e.path().string() + "=" + slurp(e.path()));
    for (auto& e : fs::recursive_directory_iterator(MA_DIR())) all.push_back(e.path().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  auto before = snapshot();
  EXPECT_EQ(_ma_autopin_main(), json({{"pinned", false}, {"needs_login", false}}));
  _ma_link_main_projects();
  link_main_sessions();
  EXPECT_EQ(snapshot(), before) << "a second run changes nothing";

  log_out(main);
  json list = ma_list();
  EXPECT_EQ(list["main"]["pinned"], true);
  EXPECT_EQ(list["main"]["email"], "me@example.com");
}

TEST_F(Multi, SessionsThatCannotBePutAsideStayInThePinnedFolder) {
  fs::path claude = env.home() / ".claude";
  put(claude / "projects" / "-p" / "same.jsonl", "shared copy\n");
  fs::path main = fs::path(MA_DIR()) / "main";
  put(main / "projects" / "-p" / "same.jsonl", "pinned copy\n");
  // Every name for the set-aside folder is taken already.
  fs::create_directories(main / "projects.unmerged");
  for (int n = 2; n < 100; ++n) fs::create_directories(main / ("projects.unmerged-" + std::to_string(n)));
  settings_update([&](json& r) { r["ma_main_dir"] = main.string(); });

  _ma_link_main_projects();
  EXPECT_EQ(slurp(main / "projects" / "-p" / "same.jsonl"), "pinned copy\n") << "never deleted";
  EXPECT_FALSE(fs::is_symlink(main / "projects"));
  EXPECT_EQ(slurp(claude / "projects" / "-p" / "same.jsonl"), "shared copy\n");
}

TEST_F(Multi, PinningWithoutALoginAsksForOne) {
  json pin = _ma_autopin_main();
  EXPECT_EQ(pin, json({{"pinned", true}, {"needs_login", true}}));
  EXPECT_EQ(_ma_main_dir(), (fs::path(MA_DIR()) / "main").string());
  mode(false);
  settings_update([](json& r) { r["ma_main_dir"] = ""; });
  EXPECT_EQ(_ma_autopin_main(), json({{"pinned", false}, {"needs_login", false}})) << "off: nothing pinned";
}

TEST_F(Multi, LoginStatusIsAskedOncePerFolderWithin30Seconds) {
  std::string a1 = add("일"), a2 = add("이");
  _ma_autopin_main();
  log_in(dir_of(a1), "one@example.com");
  put(dir_of(a2) / ".claude.json", R"({"oauthAccount":{"emailAddress":"file@example.com","organizationName":"파일"}})");
  log_out(dir_of(a2));
  json first = ma_list();
  json second = ma_list();
  EXPECT_EQ(first, second);
  std::map<std::string, int> once = {{_ma_main_dir(), 1}, {dir_of(a1).string(), 1}, {dir_of(a2).string(), 1}};
  EXPECT_EQ(status_calls(), once);
  ASSERT_EQ(first["accounts"].size(), 2u);
  EXPECT_EQ(first["accounts"][0]["email"], "one@example.com");
  EXPECT_EQ(first["accounts"][0]["logged_in"], true);
  EXPECT_EQ(first["accounts"][1]["email"], "file@example.com") << "the CLI gave none: the file's";
  EXPECT_EQ(first["accounts"][1]["org"], "파일");
  EXPECT_EQ(first["accounts"][1]["logged_in"], false) << "the CLI answered: its word counts";

  // A login that ended drops that folder's entry only.
  _ma_forget_auth_status(dir_of(a1).string());
  ma_list();
  once[dir_of(a1).string()] = 2;
  EXPECT_EQ(status_calls(), once);

  g_clock = g_clock + 31;
  ma_list();
  for (auto& [_, n] : once) ++n;
  EXPECT_EQ(status_calls(), once);

  // A CLI that cannot run: failures are cached too, and the files decide.
  const std::string bin = CLAUDE_BIN();
  set_claude_bin("/nonexistent/claude");
  g_clock = g_clock + 31;
  json failed = ma_list();
  set_claude_bin(bin);
  EXPECT_EQ(failed["accounts"][1]["logged_in"], true) << "an email in the file counts as logged in";
  EXPECT_EQ(failed["accounts"][0]["logged_in"], false);
  EXPECT_EQ(_ma_auth_status(dir_of(a1).string())["ok"], false) << "the failure is kept 30 s";
}

TEST_F(Multi, LimitsOfAnAccountLetTheCliRenewItsToken) {
  test::StandIn site;
  site.reply("GET", "/api/oauth/usage", 200, R"({"five_hour":{"utilization":12,"resets_at":"x"}})");
  settings_update([&](json& r) {
    r["oauth_usage_base"] = site.base();
    r["oauth_token_base"] = site.base();
  });
  std::string a1 = add("일");
  EXPECT_EQ(ma_limits(a1), json({{"error", "no_credentials"}}));
  EXPECT_EQ(status_calls()[dir_of(a1).string()], 1) << "the nudge ran under the account's folder";

  long long soon = static_cast<long long>((now_seconds() + 10) * 1000);
  put(dir_of(a1) / ".credentials.json",
      json({{"claudeAiOauth", {{"accessToken", "a1-token"}, {"refreshToken", "r"}, {"expiresAt", soon}}}}).dump());
  json got = ma_limits(a1);
  ASSERT_TRUE(got.contains("limits")) << got;
  EXPECT_EQ(got["limits"][0]["utilization"], 12);
  EXPECT_EQ(status_calls()[dir_of(a1).string()], 2) << "an expiring token: the CLI is asked, not the token endpoint";
  for (auto& s : site.seen()) {
    EXPECT_NE(s.path, "/v1/oauth/token");
    if (s.path == "/api/oauth/usage") EXPECT_EQ(s.header("Authorization"), "Bearer a1-token");
  }
  EXPECT_EQ(ma_limits(a1), got) << "cached";
  _ma_clear_limits_cache();
  site.reply("GET", "/api/oauth/usage", 500, "{}");
  EXPECT_EQ(ma_limits(a1), json({{"error", "http_500"}}));
}

TEST_F(Multi, KeychainServiceNames) {
  // NFC: a decomposed "é" names the same item as the composed one.
  EXPECT_EQ(_ma_keychain_service("/Users/me/caf\xC3\xA9"), _ma_keychain_service("/Users/me/cafe\xCC\x81"));
  EXPECT_NE(_ma_keychain_service("/a/b"), _ma_keychain_service("/a/b/"));
  std::string s = _ma_keychain_service("/Users/me/.quillory/accounts/a1");
  EXPECT_TRUE(starts_with(s, "Claude Code-credentials-"));
  EXPECT_EQ(s.size(), std::string("Claude Code-credentials-").size() + 8);
}

class MultiMcp : public Multi {
 protected:
  void SetUp() override {
    Multi::SetUp();
    vars.set("FAKE_CLAUDE_MCP", "@config");
    vars.set("FAKE_CLAUDE_MCP_LOGIN", "wait");
  }
  json status() { return ma_mcp_login_status(); }
  bool login_url_is(const std::string& name) {
    return wait_until([&] { return json_str(status(), "url") == "https://mcp.example.test/authorize?server=" + name + "&state=s1"; });
  }
};

TEST_F(MultiMcp, ServersAreAddedListedAndRemovedPerAccount) {
  std::string a1 = add("일"), a2 = add("이");
  EXPECT_EQ(ma_mcp_list(a1)["servers"], json::array());
  json added = ma_mcp_add(a1, "my server!", " https://mcp.example.test/sse ");
  EXPECT_EQ(added, json({{"ok", true}, {"name", "myserver"}}));
  json add_run = runs().back();
  EXPECT_EQ(add_run["argv"], json({"mcp", "add", "--scope", "user", "--transport", "http", "myserver", "https://mcp.example.test/sse"}));
  EXPECT_EQ(config_of(add_run), dir_of(a1).string());
  EXPECT_EQ(add_run["cwd"], env.work().string());

  json listed = ma_mcp_list(a1);
  ASSERT_EQ(listed["servers"].size(), 1u) << listed;
  EXPECT_EQ(listed["servers"][0], json({{"name", "myserver"}, {"url", "https://mcp.example.test/sse"}, {"type", "HTTP"},
                                        {"claudeai", false}, {"connected", true}, {"needs_auth", false}}));
  EXPECT_EQ(ma_mcp_list(a2)["servers"], json::array()) << "each account has its own servers";
  size_t calls = runs().size();
  EXPECT_EQ(ma_mcp_list(a1), listed);
  EXPECT_EQ(runs().size(), calls) << "the list is cached";

  for (auto [name, url] : {std::pair{"x", "http://mcp.example.test"}, {"!!! ", "https://ok.test"}, {"x", "https://"},
                           {"x", "https://a b"}, {"x", "ftp://a"}})
    EXPECT_EQ(ma_mcp_add(a1, name, url), json({{"error", "name/url invalid"}})) << name << " " << url;
  EXPECT_EQ(runs().size(), calls) << "refused before the CLI";
  EXPECT_EQ(ma_mcp_add("a9", "x", "https://ok.test"), json({{"error", "not found"}}));

  EXPECT_EQ(ma_mcp_remove(a1, " myserver "), json({{"ok", true}}));
  EXPECT_EQ(runs().back()["argv"], json({"mcp", "remove", "myserver", "-s", "user"}));
  EXPECT_EQ(ma_mcp_list(a1)["servers"], json::array()) << "the cache was dropped";
  json again = ma_mcp_remove(a1, "myserver");
  EXPECT_EQ(again, json({{"error", "No MCP server found with name: \"myserver\""}}));
}

TEST_F(MultiMcp, ListLinesAreRead) {
  std::string out =
      "Checking MCP server health…\n\n"
      "notion: https://mcp.notion.com/mcp (HTTP) - ✔ Connected\n"
      "claude.ai Gmail: https://gmail.mcp.claude.com/mcp - ! Needs authentication\n"
      "a: b: https://x.test/a:b - ✘ Failed to connect — ECONNREFUSED\n"
      "files: npx -y server-files /tmp - ✔ Connected\n"
      "plain: http://127.0.0.1:9/mcp (SSE) - - Not checked\n";
  json rows = _ma_mcp_rows(out);
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[0]["name"], "notion");
  EXPECT_EQ(rows[1], json({{"name", "claude.ai Gmail"}, {"url", "https://gmail.mcp.claude.com/mcp"}, {"type", ""},
                           {"claudeai", true}, {"connected", false}, {"needs_auth", true}}));
  EXPECT_EQ(rows[2]["name"], "a: b") << "the shortest name that leaves a valid rest";
  EXPECT_EQ(rows[2]["connected"], false);
  EXPECT_EQ(rows[3]["type"], "SSE");

  // Found by the fuzz target: a NUL inside an address is no part of it.
  std::string nul = "n: https://x.test/m";
  nul += '\0';
  nul += "cp - ✔ Connected\n";
  EXPECT_EQ(_ma_mcp_rows(nul), json::array());
}

TEST_F(MultiMcp, LoginAddressInTerminalOutput) {
  struct Case {
    std::string out, url;
  } cases[] = {
      {"Open, visit:\n\x1b[36mhttps://a.test/auth?x=1\x1b[0m\n", "https://a.test/auth?x=1"},
      {"visit https://a.test/p\r\nthen", "https://a.test/p"},
      {"no address yet https://", ""},
      {"https://\xdb\xdb\xdb\x01more", ""},  // found by the fuzz target: nothing but bytes that are no text
  };
  for (auto& c : cases) EXPECT_EQ(_ma_mcp_login_address(c.out), c.url) << c.out;
}

TEST_F(MultiMcp, LoginRunsOnATerminalOneAtATime) {
  std::string a1 = add("일");
  EXPECT_EQ(ma_mcp_login(a1, "  "), json({{"error", "name required"}}));
  EXPECT_EQ(ma_mcp_login("a9", "x"), json({{"error", "not found"}}));
  ASSERT_EQ(ma_mcp_login(a1, "first"), json({{"ok", true}}));
  ASSERT_TRUE(login_url_is("first")) << status();
  int first = _ma_mcp_login_pid();
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(status()["aid"], a1);

  ASSERT_EQ(ma_mcp_login(a1, "second"), json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return !test::pid_alive(first); })) << "the first login was ended";
  ASSERT_TRUE(login_url_is("second")) << status();
  EXPECT_EQ(status()["name"], "second");

  EXPECT_EQ(ma_mcp_login_input("  https://localhost:3118/callback?code=abc  "), json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return status()["done"] == true; })) << status();
  EXPECT_EQ(status()["ok"], true);
  EXPECT_EQ(slurp(dir_of(a1) / "fake-claude" / "mcp_login_input"), "https://localhost:3118/callback?code=abc\n")
      << "the pasted address reached the terminal; the ended first login read nothing";
  EXPECT_EQ(ma_mcp_login_input("late"), json({{"error", "no login in progress"}}));
}

TEST_F(MultiMcp, ALoginStillRunningAfter600SecondsIsEnded) {
  std::string a1 = add("일");
  ASSERT_EQ(ma_mcp_login(a1, "slow"), json({{"ok", true}}));
  ASSERT_TRUE(login_url_is("slow"));
  int pid = _ma_mcp_login_pid();
  g_clock = g_clock + 599;
  EXPECT_EQ(status()["running"], true);
  g_clock = g_clock + 2;
  EXPECT_TRUE(wait_until([&] { return status()["done"] == true; })) << status();
  EXPECT_EQ(status()["ok"], false);
  EXPECT_FALSE(test::pid_alive(pid));
}

}  // namespace
}  // namespace quillory
