// GET /api/config and the setting routes through the real server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>

#include "server/config_routes.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::Server;

class Config : public ::testing::Test {
 protected:
  test::TestEnv env;
  Server srv;
  json config() { return srv.get("/api/config").data(); }
};

TEST_F(Config, DefaultsWithoutASettingsFile) {
  ASSERT_FALSE(fs::exists(paths().CONFIG_PATH));
  json c = config();
  EXPECT_EQ(c["model"], "sonnet");
  EXPECT_EQ(c["effort"], "high");
  EXPECT_EQ(c["timeout"], 0);
  EXPECT_EQ(c["concurrency"], 0);
  EXPECT_EQ(c["permmode"], "std");
  EXPECT_EQ(c["selfdev"], false);
  EXPECT_EQ(c["language"], "");
  EXPECT_EQ(c["configured"], false);
  EXPECT_EQ(c["acct_confirmed"], false);
  EXPECT_EQ(c["has_password"], false);
  EXPECT_EQ(c["pet"], false);
  EXPECT_EQ(c["filelock"], true);
  EXPECT_EQ(c["recent_workdirs"], json::array());
  EXPECT_EQ(c["models"], json({"haiku", "sonnet", "opus", "fable"}));
  EXPECT_EQ(c["version"], APP_VERSION);
  EXPECT_EQ(c["workdir"], env.work().string());
  EXPECT_EQ(c["home"], env.home().string());
  EXPECT_EQ(c["base"], paths().BASE);
  EXPECT_EQ(c["claude_bin"], CLAUDE_BIN());
  EXPECT_EQ(c["claude_found"], true);
  EXPECT_EQ(c["cli_version"], "2.1.353");
  EXPECT_EQ(c["main_agent"], json({{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}));
  EXPECT_EQ(c["tunnel"]["running"], false);
  EXPECT_EQ(c["tunnel"]["url"], "");
  EXPECT_EQ(c["os"], "mac");
  EXPECT_TRUE(c["lan_ip"].is_string());
  EXPECT_EQ(c["remote_hosts"], json::array());
  EXPECT_EQ(c["notify_cards"], true);
  EXPECT_EQ(c.size(), 27u) << c.dump();
}

TEST_F(Config, MissingCliIsReportedAsNotFound) {
  struct Case {
    const char* name;
    std::string bin;
  } cases[] = {
      {"bare name after a failed search", "claude"},
      {"a path that is gone", (env.root() / "gone" / "claude").string()},
      {"a file that cannot run", (env.root() / "plain" / "claude").string()},
  };
  test::put(env.root() / "plain" / "claude", "not a program");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_claude_bin(c.bin);
    json cfg = config();
    EXPECT_EQ(cfg["claude_found"], false);
    EXPECT_EQ(cfg["claude_bin"], "");
  }
  env.restart();  // the stand-in on PATH is found again
  EXPECT_EQ(config()["claude_found"], true);
  EXPECT_EQ(config()["claude_bin"], (env.root() / "bin" / "claude").string());
}

TEST_F(Config, ReflectsSettingsAndFolders) {
  fs::path a = env.root() / "a", gone = env.root() / "gone";
  fs::create_directories(a);
  settings_update([&](json& r) {
    r["recent_workdirs"] = {gone.string(), a.string(), 5};
    r["workdir"] = env.work().string();
    r["acct_confirmed"] = true;
    r["access_password"] = "pbkdf2$1$00$00";
  });
  std::ofstream(paths().DATA_DIR + "/locks_off");
  json c = config();
  EXPECT_EQ(c["recent_workdirs"], json({a.string()}));
  EXPECT_EQ(setting("recent_workdirs").size(), 3u) << "missing folders stay stored";
  EXPECT_EQ(c["configured"], true);
  EXPECT_EQ(c["acct_confirmed"], true);
  EXPECT_EQ(c["has_password"], true);
  EXPECT_EQ(c["filelock"], false);
  settings_update([&](json& r) { r["workdir"] = gone.string(); });
  env.restart();
  EXPECT_EQ(config()["workdir"], gone.string());
  EXPECT_EQ(config()["configured"], false) << "the working folder must exist";
}

TEST_F(Config, Setters) {
  struct Case {
    const char* path;
    json body;
    json answer;
    const char* key;  // of /api/config afterwards; "" for none
    json after;
  } cases[] = {
      {"/api/model", {{"model", "opus"}}, {{"ok", true}, {"model", "opus"}}, "model", "opus"},
      {"/api/model", {{"model", "gpt"}}, {{"error", "bad model"}}, "model", "opus"},
      {"/api/model", json::object(), {{"ok", true}, {"model", "sonnet"}}, "model", "sonnet"},
      {"/api/effort", {{"effort", "max"}}, {{"ok", true}, {"effort", "max"}}, "effort", "max"},
      {"/api/effort", {{"effort", "huge"}}, {{"error", "bad effort"}}, "effort", "max"},
      {"/api/effort", json::object(), {{"ok", true}, {"effort", "high"}}, "effort", "high"},
      {"/api/timeout", {{"timeout", "abc"}}, {{"ok", true}, {"timeout", 0}}, "timeout", 0},
      {"/api/timeout", {{"timeout", "90"}}, {{"ok", true}, {"timeout", 90}}, "timeout", 90},
      {"/api/timeout", {{"timeout", -5}}, {{"ok", true}, {"timeout", 0}}, "timeout", 0},
      {"/api/concurrency", {{"n", "3"}}, {{"ok", true}, {"concurrency", 3}}, "concurrency", 3},
      {"/api/concurrency", json::object(), {{"ok", true}, {"concurrency", 0}}, "concurrency", 0},
      {"/api/permmode", {{"mode", "full"}}, {{"ok", true}, {"permmode", "full"}}, "permmode", "full"},
      {"/api/permmode", {{"mode", "yolo"}}, {{"ok", true}, {"permmode", "std"}}, "permmode", "std"},
      {"/api/selfdev", {{"on", 1}}, {{"ok", true}, {"selfdev", true}}, "selfdev", true},
      {"/api/selfdev", json::object(), {{"ok", true}, {"selfdev", false}}, "selfdev", false},
  };
  for (auto& c : cases) {
    auto r = srv.post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << c.body;
    EXPECT_EQ(r.data(), c.answer) << c.path << c.body;
    EXPECT_EQ(config()[c.key], c.after) << c.path << c.body;
  }
  // Stored in the settings file, so a restart keeps them.
  srv.post("/api/effort", {{"effort", "low"}});
  env.restart();
  EXPECT_EQ(config()["effort"], "low");
}

TEST_F(Config, Language) {
  struct {
    json body;
    int status;
    json answer;
  } cases[] = {
      {{{"lang", " ko "}}, 200, {{"ok", true}, {"lang", "ko"}}},
      {{{"lang", "vi"}}, 200, {{"ok", true}, {"lang", "vi"}}},
      {{{"lang", "EN"}}, 400, {{"ok", false}, {"error", "bad lang"}}},
      {{{"lang", "it"}}, 400, {{"ok", false}, {"error", "bad lang"}}},
      {{{"lang", 5}}, 400, {{"ok", false}, {"error", "bad lang"}}},
      {json::object(), 400, {{"ok", false}, {"error", "bad lang"}}},
  };
  for (auto& c : cases) {
    auto r = srv.post("/api/language", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.data(), c.answer) << c.body;
  }
  EXPECT_EQ(config()["language"], "vi") << "refused codes change nothing";
  EXPECT_EQ(setting("language"), "vi");
}

TEST(LanIp, AnIPv4AddressOrNothing) {
  std::string ip = _lan_ip();
  if (ip.empty()) GTEST_SKIP() << "no route to the internet here";
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ip, "0.0.0.0");
}

}  // namespace
}  // namespace quillory
