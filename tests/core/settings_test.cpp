// Settings record, run settings, password hashes and the start-up steps, against real files
// in a temporary home and data folder.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "support/test_env.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::put;
using test::TestEnv;

std::string text_of(const fs::path& p) { return read_file(p).value_or("<missing>"); }

using test::mode_of;

class SettingsTest : public ::testing::Test {
 protected:
  TestEnv env{false};
  fs::path config() const { return env.data() / "console_config.json"; }
  void restart_with(const json& record) {
    put(config(), record.dump());
    env.restart(false);
  }
  // The record as it is on disk now.
  json on_disk() { return parse_json_or(text_of(config()), json("<invalid>")); }
  // Working folders live inside the test's own root: set_workdir installs hooks into them.
  std::string wd(const std::string& name) const { return (env.root() / "wd" / name).string(); }
};

TEST_F(SettingsTest, UnusableFilesGiveAnEmptyRecordAndDefaults) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
  };
  for (const Case& c : {Case{"missing", nullptr}, Case{"empty text", ""}, Case{"not json", "{\"model\": "},
                        Case{"false", "false"}, Case{"null", "null"}, Case{"empty object", "{}"},
                        Case{"empty list", "[]"}, Case{"zero", "0"}, Case{"a list", "[\"model\", \"opus\"]"},
                        Case{"a string", "\"opus\""}, Case{"bad utf-8", "{\"model\": \"\xff\xfe\"}"}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config(), ec);
    if (c.text) put(config(), c.text);
    env.restart(false);
    EXPECT_EQ(_load_config(), json::object());
    EXPECT_EQ(settings_snapshot(), json::object());
    RunSettings rs = run_settings();
    EXPECT_EQ(rs.DEFAULT_MODEL, "sonnet");
    EXPECT_EQ(rs.MODELS, (std::vector<std::string>{"haiku", "sonnet", "opus", "fable"}));
    EXPECT_EQ(rs.MODEL_ARGS, (std::map<std::string, std::string>{{"fable", "claude-fable-5"}}));
    EXPECT_EQ(rs.DEFAULT_EFFORT, "high");
    EXPECT_EQ(rs.TIMEOUT, 0);
    EXPECT_EQ(rs.CONCURRENCY, 0);
    EXPECT_EQ(rs.PERMMODE, "std");
    EXPECT_FALSE(rs.SELFDEV);
    EXPECT_FALSE(rs.PET_ENABLED);
    EXPECT_EQ(WORKDIR(), env.work().string());  // CLAUDE_HOME
    EXPECT_EQ(AGENTS_DIR(), (env.work() / ".claude" / "agents").string());
  }
  // A folder where the file should be reads as no file.
  fs::remove(config());
  fs::create_directories(config());
  env.restart(false);
  EXPECT_EQ(settings_snapshot(), json::object());
}

TEST_F(SettingsTest, PathsFollowTheEnvironment) {
  const Paths& p = paths();
  EXPECT_EQ(p.HOME, env.home().string());
  EXPECT_EQ(p.DATA_DIR, env.data().string());
  EXPECT_EQ(p.UPLOADS_DIR, (env.data() / "uploads").string());
  EXPECT_EQ(p.DB_PATH, (env.data() / "console.db").string());
  EXPECT_EQ(p.CONFIG_PATH, config().string());
  EXPECT_EQ(p.PROJECTS_DIR, (env.home() / ".claude" / "projects").string());
  EXPECT_EQ(p.STATIC, (fs::path(p.BASE) / "static").string());
  EXPECT_EQ(p.CUSTOM_SEED, (fs::path(p.BASE) / "custom_features").string());
  EXPECT_FALSE(p.packaged);
  EXPECT_EQ(p.CUSTOM_DIR, p.CUSTOM_SEED);
  EXPECT_EQ(p.PORT, 8787);
  EXPECT_TRUE(is_dir(p.UPLOADS_DIR));

  // Working folder: the stored one, else CLAUDE_HOME, else HOME.
  restart_with({{"workdir", "/some/where"}});
  EXPECT_EQ(WORKDIR(), "/some/where");
  EXPECT_EQ(AGENTS_DIR(), "/some/where/.claude/agents");
  restart_with(json::object());
  ::unsetenv("CLAUDE_HOME");
  env.restart(false);
  EXPECT_EQ(WORKDIR(), env.home().string());

  // An empty QUILLORY_DATA counts as unset.
  ::setenv("QUILLORY_DATA", "", 1);
  env.restart(false);
  EXPECT_EQ(paths().DATA_DIR, (env.home() / ".quillory").string());
}

TEST_F(SettingsTest, PortMustBeAnInteger) {
  for (auto [text, port] : {std::pair{"9000", 9000}, std::pair{" 9001 ", 9001}, std::pair{"", 8787}}) {
    ::setenv("QUILLORY_PORT", text, 1);
    env.restart(false);
    EXPECT_EQ(paths().PORT, port) << text;
  }
  for (const char* bad : {"abc", "80a", "12.5", "99999"}) {
    ::setenv("QUILLORY_PORT", bad, 1);
    EXPECT_THROW(startup(), std::exception) << bad;
  }
  ::unsetenv("QUILLORY_PORT");
  env.restart(false);
}

TEST_F(SettingsTest, StartValuesFromTheStoredRecord) {
  struct Case {
    json record;
    std::function<void(const RunSettings&)> check;
  };
  std::vector<Case> cases = {
      {{{"model", "gpt-9"}}, [](auto& r) { EXPECT_EQ(r.DEFAULT_MODEL, "sonnet"); }},
      {{{"model", "opus"}}, [](auto& r) { EXPECT_EQ(r.DEFAULT_MODEL, "opus"); }},
      {{{"effort", "ultra"}}, [](auto& r) { EXPECT_EQ(r.DEFAULT_EFFORT, "high"); }},
      {{{"effort", "max"}}, [](auto& r) { EXPECT_EQ(r.DEFAULT_EFFORT, "max"); }},
      {{{"models_cache", {{"families", {"alpha", "beta"}}, {"arg", {{"alpha", "alpha-1"}}}}}, {"model", "alpha"}},
       [](auto& r) {
         EXPECT_EQ(r.MODELS, (std::vector<std::string>{"alpha", "beta"}));
         EXPECT_EQ(r.MODEL_ARGS, (std::map<std::string, std::string>{{"alpha", "alpha-1"}}));
         EXPECT_EQ(r.DEFAULT_MODEL, "alpha");
       }},
      // A cached list without "sonnet" still starts with "sonnet" for an unknown stored model.
      {{{"models_cache", {{"families", {"alpha"}}}}, {"model", "opus"}},
       [](auto& r) {
         EXPECT_EQ(r.DEFAULT_MODEL, "sonnet");
         EXPECT_EQ(r.MODEL_ARGS.at("fable"), "claude-fable-5");
       }},
      {{{"models_cache", {{"families", json::array()}}}, {"model", "opus"}},
       [](auto& r) {
         EXPECT_EQ(r.MODELS.size(), 4u);
         EXPECT_EQ(r.DEFAULT_MODEL, "opus");
       }},
      {{{"timeout", "120"}, {"concurrency", 2}}, [](auto& r) {
         EXPECT_EQ(r.TIMEOUT, 120);
         EXPECT_EQ(r.CONCURRENCY, 2);
       }},
      {{{"timeout", -3}, {"concurrency", ""}}, [](auto& r) {
         EXPECT_EQ(r.TIMEOUT, 0);
         EXPECT_EQ(r.CONCURRENCY, 0);
       }},
      {{{"timeout", 1e12}, {"concurrency", "lots"}}, [](auto& r) {
         EXPECT_EQ(r.TIMEOUT, INT_MAX);
         EXPECT_EQ(r.CONCURRENCY, 0);
       }},
      {{{"permmode", ""}}, [](auto& r) { EXPECT_EQ(r.PERMMODE, "std"); }},
      {{{"permmode", "full"}}, [](auto& r) { EXPECT_EQ(r.PERMMODE, "full"); }},
      {{{"selfdev", true}, {"pet", 1}}, [](auto& r) {
         EXPECT_TRUE(r.SELFDEV);
         EXPECT_TRUE(r.PET_ENABLED);
       }},
      {{{"selfdev", false}, {"pet", 0}}, [](auto& r) {
         EXPECT_FALSE(r.SELFDEV);
         EXPECT_FALSE(r.PET_ENABLED);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    restart_with(c.record);
    c.check(run_settings());
    EXPECT_EQ(settings_snapshot(), c.record);  // loading alone never rewrites the record
  }
}

TEST_F(SettingsTest, SaveIsWholePrettyUtf8AndPrivate) {
  put(config(), R"({"language": "ko", "hidden_sessions": ["a"]})");
  ::chmod(config().c_str(), 0644);
  env.restart(false);
  set_workdir(wd("작업 폴더"));
  std::string text = text_of(config());
  EXPECT_NE(text.find("/wd/작업 폴더\""), std::string::npos) << text;  // not \u-escaped
  EXPECT_NE(text.find("\n  \"language\": \"ko\""), std::string::npos) << text;  // indent 2
  EXPECT_EQ(mode_of(config()), 0600);
  json disk = on_disk();
  EXPECT_EQ(disk, settings_snapshot());
  EXPECT_EQ(disk["hidden_sessions"], json::array({"a"}));

  // A temporary file left by a crash mid-save neither breaks the next load nor the next save.
  put(env.data() / ".console_config.json.tmp12345", "{\"model\": ");
  env.restart(false);
  EXPECT_EQ(json_str(settings_snapshot(), "workdir"), wd("작업 폴더"));
  EXPECT_EQ(set_timeout(30)["ok"], true);
  EXPECT_EQ(on_disk()["timeout"], 30);
  EXPECT_EQ(mode_of(config()), 0600);
  // No temporary file of ours is left behind after a save.
  int tmp_count = 0;
  for (auto& e : fs::directory_iterator(env.data()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++tmp_count;
  EXPECT_EQ(tmp_count, 1);  // only the stale one planted above
}

TEST_F(SettingsTest, DataFolderAndItsFilesAreOwnerOnlyAfterStart) {
  // As an older version left them: a readable folder, readable files and folders.
  ::chmod(env.data().c_str(), 0755);
  put(config(), "{}");
  put(env.data() / "chat_sessions.json", "[]");
  put(env.data() / "console.db", "");
  put(env.data() / "locks" / "a" / "owner", "1");
  fs::create_directories(env.data() / "waiting");
  for (const char* f : {"console_config.json", "chat_sessions.json", "console.db"}) ::chmod((env.data() / f).c_str(), 0644);
  for (const char* d : {"locks", "waiting", "uploads"}) ::chmod((env.data() / d).c_str(), 0755);
  put(env.data() / "mine.sh", "#!/bin/sh\n");  // not the program's: left as it is
  ::chmod((env.data() / "mine.sh").c_str(), 0755);
  fs::path outside = env.root() / "outside.txt";
  put(outside, "x");
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, env.data() / "link");
  env.restart(false);
  struct Case {
    const char* name;
    int mode;
  } cases[] = {{"", 0700},        {"console_config.json", 0600}, {"chat_sessions.json", 0600}, {"console.db", 0600},
               {"locks", 0700},   {"waiting", 0700},             {"uploads", 0700}};
  for (auto& c : cases) EXPECT_EQ(mode_of(env.data() / c.name), c.mode) << c.name;
  EXPECT_EQ(mode_of(outside), 0644) << "a link is not followed out of the folder";
  EXPECT_EQ(mode_of(env.data() / "mine.sh"), 0755);
  // A data folder made by this start is owner-only from the first moment it exists.
  ::setenv("QUILLORY_DATA", (env.root() / "fresh" / "data").c_str(), 1);
  env.restart(false);
  EXPECT_EQ(mode_of(env.root() / "fresh" / "data"), 0700);
  EXPECT_EQ(mode_of(env.root() / "fresh" / "data" / "uploads"), 0700);
}

TEST_F(SettingsTest, StaleTemporaryFilesOfSavesAreRemoved) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".console_config.json.tmp123456", true},  {".chat_sessions.json.tmp9", true},
      {"console_config.json", false},             {".console_config.json.tmpx", false},
      {".console_config.json.tmp", false},        {"notes.tmp1", false},
      {".tmp42", false},
      {".my_notes.txt.tmp77", false},  // not a file of the program's
      {".123.json.tmp5", true},         // a run record's
  };
  for (auto& c : cases) put(env.data() / c.name, "x");
  fs::create_directories(env.data() / ".folder.tmp1");
  EXPECT_EQ(remove_stale_temp_files(env.data().string()), 3);
  for (auto& c : cases) EXPECT_EQ(fs::exists(env.data() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(env.data() / ".folder.tmp1"));
}

TEST_F(SettingsTest, SaveErrorsAreIgnoredAndTheRecordKeepsTheChange) {
  fs::create_directories(config());  // a folder where the file belongs: every save fails
  env.restart(false);
  EXPECT_EQ(set_timeout(5), (json{{"ok", true}, {"timeout", 5}}));
  EXPECT_EQ(run_settings().TIMEOUT, 5);
  EXPECT_EQ(setting("timeout"), 5);
  EXPECT_FALSE(_save_config(settings_snapshot()));
}

TEST_F(SettingsTest, SettersFollowTheirRules) {
  struct Case {
    std::function<json(const json&)> setter;
    const char* key;
    json input;
    json stored;
  };
  std::vector<Case> cases = {
      {set_timeout, "timeout", "abc", 0},
      {set_timeout, "timeout", -5, 0},
      {set_timeout, "timeout", "-5", 0},
      {set_timeout, "timeout", 90, 90},
      {set_timeout, "timeout", " 45 ", 45},
      {set_timeout, "timeout", 3.7, 3},
      {set_timeout, "timeout", nullptr, 0},
      {set_timeout, "timeout", 1e15, INT_MAX},
      {set_concurrency, "concurrency", "3", 3},
      {set_concurrency, "concurrency", 2, 2},
      {set_concurrency, "concurrency", "two", 0},
      {set_concurrency, "concurrency", -1, 0},
      {set_permmode, "permmode", "edits", "edits"},
      {set_permmode, "permmode", "full", "full"},
      {set_permmode, "permmode", "std", "std"},
      {set_permmode, "permmode", "FULL", "std"},
      {set_permmode, "permmode", "bypass", "std"},
      {set_permmode, "permmode", 1, "std"},
      {set_selfdev, "selfdev", true, true},
      {set_selfdev, "selfdev", 0, false},
      {set_selfdev, "selfdev", "", false},
      {set_selfdev, "selfdev", "yes", true},
      {set_default_effort, "effort", "xhigh", "xhigh"},
      {set_default_model, "model", "opus", "opus"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.input.dump());
    json out = c.setter(c.input);
    EXPECT_EQ(out, (json{{"ok", true}, {c.key, c.stored}}));
    EXPECT_EQ(on_disk()[c.key], c.stored);
    RunSettings rs = run_settings();
    std::string k = c.key;
    if (k == "timeout") { EXPECT_EQ(rs.TIMEOUT, c.stored.get<int>()); }
    if (k == "concurrency") { EXPECT_EQ(rs.CONCURRENCY, c.stored.get<int>()); }
    if (k == "permmode") { EXPECT_EQ(rs.PERMMODE, c.stored.get<std::string>()); }
    if (k == "selfdev") { EXPECT_EQ(rs.SELFDEV, c.stored.get<bool>()); }
    if (k == "effort") { EXPECT_EQ(rs.DEFAULT_EFFORT, c.stored.get<std::string>()); }
    if (k == "model") { EXPECT_EQ(rs.DEFAULT_MODEL, c.stored.get<std::string>()); }
  }

  // Rejected names change nothing, in memory or on disk.
  std::string before = text_of(config());
  for (json bad : {json("gpt-9"), json(""), json(5), json("Opus")}) {
    EXPECT_EQ(set_default_model(bad), (json{{"error", "bad model"}})) << bad;
    EXPECT_EQ(run_settings().DEFAULT_MODEL, "opus");
  }
  for (json bad : {json("ultra"), json(nullptr)}) {
    EXPECT_EQ(set_default_effort(bad), (json{{"error", "bad effort"}})) << bad;
    EXPECT_EQ(run_settings().DEFAULT_EFFORT, "xhigh");
  }
  EXPECT_EQ(text_of(config()), before);

  // The values come back after a restart.
  env.restart(false);
  RunSettings rs = run_settings();
  EXPECT_EQ(rs.DEFAULT_MODEL, "opus");
  EXPECT_EQ(rs.DEFAULT_EFFORT, "xhigh");
  EXPECT_EQ(rs.CONCURRENCY, 0);
  EXPECT_EQ(rs.TIMEOUT, INT_MAX);
  EXPECT_EQ(rs.PERMMODE, "std");
  EXPECT_TRUE(rs.SELFDEV);
}

TEST_F(SettingsTest, ModelSetterUsesTheCurrentModelList) {
  restart_with({{"models_cache", {{"families", {"alpha", "beta"}}}}});
  EXPECT_EQ(set_default_model("beta"), (json{{"ok", true}, {"model", "beta"}}));
  EXPECT_EQ(set_default_model("sonnet"), (json{{"error", "bad model"}}));
  EXPECT_EQ(run_settings().DEFAULT_MODEL, "beta");
}

TEST_F(SettingsTest, RecentFoldersFrontNoDuplicatesAtMostFive) {
  auto recent = [] { return settings_snapshot()["recent_workdirs"].get<std::vector<std::string>>(); };
  using L = std::vector<std::string>;
  for (const char* d : {"a", "b", "c", "d", "e"}) set_workdir(wd(d));
  EXPECT_EQ(recent(), (L{wd("e"), wd("d"), wd("c"), wd("b"), wd("a")}));
  set_workdir(wd("c"));
  EXPECT_EQ(recent(), (L{wd("c"), wd("e"), wd("d"), wd("b"), wd("a")}));
  set_workdir(wd("f"));
  EXPECT_EQ(recent(), (L{wd("f"), wd("c"), wd("e"), wd("d"), wd("b")}));
  EXPECT_EQ(WORKDIR(), wd("f"));
  EXPECT_EQ(AGENTS_DIR(), wd("f") + "/.claude/agents");
  EXPECT_EQ(on_disk()["workdir"], wd("f"));
  EXPECT_EQ(on_disk()["recent_workdirs"], json(recent()));

  // An older file with more than five entries, duplicates and junk is tidied on the next change.
  restart_with({{"recent_workdirs", {wd("1"), wd("2"), 7, wd("2"), wd("3"), wd("4"), wd("5"), wd("6")}}});
  set_workdir(wd("2"));
  EXPECT_EQ(recent(), (L{wd("2"), wd("1"), wd("3"), wd("4"), wd("5")}));
  EXPECT_EQ(WORKDIR(), wd("2"));
  env.restart(false);
  EXPECT_EQ(WORKDIR(), wd("2"));
}

TEST_F(SettingsTest, ConcurrentChangesAreNeitherLostNorMixed) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 15; ++i) {
        settings_update([](json& r) { r["counter"] = r.value("counter", 0) + 1; });
        set_workdir(wd(std::to_string(t) + "-" + std::to_string(i)));
        set_timeout(t * 100 + i);
      }
    });
  for (auto& th : threads) th.join();
  json rec = settings_snapshot();
  EXPECT_EQ(rec["counter"], 60);
  EXPECT_EQ(on_disk(), rec);
  // The in-memory values and the stored ones agree.
  EXPECT_EQ(rec["workdir"], WORKDIR());
  EXPECT_EQ(rec["recent_workdirs"][0], WORKDIR());
  EXPECT_EQ(rec["timeout"], run_settings().TIMEOUT);
  auto recent = rec["recent_workdirs"].get<std::vector<std::string>>();
  EXPECT_EQ(recent.size(), 5u);
  std::sort(recent.begin(), recent.end());
  EXPECT_EQ(std::unique(recent.begin(), recent.end()), recent.end());
}

// Stored hash computed independently (Python hashlib) for this password and salt.
TEST(SettingsPassword, HashFormatAndKnownValue) {
  EXPECT_EQ(_hash_pw("비밀번호-테스트", "000102030405060708090a0b0c0d0e0f"),
            "pbkdf2$200000$000102030405060708090a0b0c0d0e0f$"
            "7e922b93ed7e180a0d3d7fc13073445a822f029efd39c3183c7c2cd5812eab19");
  EXPECT_EQ(_hash_pw("비밀번호-테스트", "000102030405060708090A0B0C0D0E0F"),
            _hash_pw("비밀번호-테스트", "000102030405060708090a0b0c0d0e0f"));
  EXPECT_THROW(_hash_pw("x", "not hex"), std::exception);

  std::string a = _hash_pw("correct horse"), b = _hash_pw("correct horse");
  EXPECT_NE(a, b);  // a fresh salt each time
  for (const std::string& h : {a, b}) {
    auto f = split(h, '$');
    ASSERT_EQ(f.size(), 4u) << h;
    EXPECT_EQ(f[0], "pbkdf2");
    EXPECT_EQ(f[1], "200000");
    EXPECT_EQ(f[2].size(), 32u);
    EXPECT_EQ(f[3].size(), 64u);
    EXPECT_EQ((f[2] + f[3]).find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_TRUE(_verify_pw("correct horse", h));
    EXPECT_FALSE(_verify_pw("correct horsE", h));
    EXPECT_FALSE(_verify_pw("", h));
  }
}

TEST(SettingsPassword, VerifyUsesTheStoredCountAndRejectsMalformedHashes) {
  std::string salt = "00112233445566778899aabbccddeeff";
  std::string key = pbkdf2_sha256_hex("pw-1000", *from_hex(salt), 1000, 32);
  std::string good = "pbkdf2$1000$" + salt + "$" + key;
  EXPECT_TRUE(_verify_pw("pw-1000", good));
  EXPECT_FALSE(_verify_pw("pw-1001", good));

  for (const std::string& bad : std::vector<std::string>{
           "pbkdf2$abc$" + salt + "$" + key,          // iteration count not a number
           "pbkdf2$$" + salt + "$" + key,             // empty count
           "pbkdf2$0$" + salt + "$" + key,            // no rounds
           "pbkdf2$-1000$" + salt + "$" + key,        // negative
           "pbkdf2$99999999999999999999$" + salt + "$" + key,
           "pbkdf2$1000$zz112233445566778899aabbccddeeff$" + key,  // salt not hex
           "pbkdf2$1000$0$" + key,                    // odd salt
           "pbkdf2$1000$" + salt,                     // three fields
           "pbkdf2$1000$" + salt + "$",               // empty key
           "pbkdf2$1000$" + salt + "$" + key + "$x",  // five fields
           "pbkdf2$1000$" + salt + "$" + key.substr(2),
           "pbkdf2$", "pbkdf2$$$"}) {
    bool ok = true;
    EXPECT_NO_THROW(ok = _verify_pw("pw-1000", bad)) << bad;
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(SettingsPassword, LegacyPlainTextAndEmptyValues) {
  EXPECT_TRUE(_verify_pw("hunter2-legacy", "hunter2-legacy"));
  EXPECT_FALSE(_verify_pw("hunter2-legacy", "hunter2-legac"));
  EXPECT_FALSE(_verify_pw("hunter2-legacy", "hunter2-legacy "));
  EXPECT_FALSE(_verify_pw("", ""));
  EXPECT_FALSE(_verify_pw("x", ""));
  EXPECT_FALSE(_verify_pw("", "x"));
}

TEST_F(SettingsTest, PlainTextPasswordIsHashedAtStartAndStillMatches) {
  restart_with({{"access_password", "old-plain-pass"}, {"auth_tokens", {"t1", "t2"}}, {"model", "opus"}});
  std::string stored = json_str(settings_snapshot(), "access_password");
  EXPECT_TRUE(starts_with(stored, "pbkdf2$200000$")) << stored;
  EXPECT_TRUE(_verify_pw("old-plain-pass", stored));
  EXPECT_FALSE(_verify_pw("old-plain-pas", stored));
  json disk = on_disk();
  EXPECT_EQ(disk["access_password"], stored);  // saved at once
  EXPECT_EQ(disk["auth_tokens"], json::array({"t1", "t2"}));
  EXPECT_EQ(disk["model"], "opus");
  EXPECT_EQ(text_of(config()).find("old-plain-pass"), std::string::npos);
  EXPECT_EQ(mode_of(config()), 0600);

  // A second start leaves the hash as it is.
  env.restart(false);
  EXPECT_EQ(json_str(settings_snapshot(), "access_password"), stored);

  // A hand-edited number is a plain-text password too.
  restart_with({{"access_password", 1234567890}});
  stored = json_str(settings_snapshot(), "access_password");
  EXPECT_TRUE(starts_with(stored, "pbkdf2$")) << stored;
  EXPECT_TRUE(_verify_pw("1234567890", stored));

  // No password: nothing is written.
  std::error_code ec;
  fs::remove(config(), ec);
  env.restart(false);
  EXPECT_FALSE(fs::exists(config()));
  restart_with({{"access_password", ""}});
  EXPECT_EQ(on_disk(), (json{{"access_password", ""}}));
}

TEST_F(SettingsTest, PathWideningPutsEachFolderInFront) {
  std::string saved = env_or("PATH");
  fs::path h = env.home();
  for (const char* d : {".claude/local", ".local/bin", ".volta/bin", ".npm-global", ".nvm/versions/node/v18.2.0/bin",
                        ".nvm/versions/node/v20.1.0/bin", ".nvm/versions/node/v9.0.0/bin", ".nvm/versions/node/v21.0.0"})
    fs::create_directories(h / d);
  // System candidates already in the text are never added again.
  std::string base = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin";
  ::setenv("PATH", base.c_str(), 1);
  widen_path();
  // Later candidates end up first; of the node versions only the last as text ("v9.0.0").
  std::string want = (h / ".nvm/versions/node/v9.0.0/bin").string() + ":" + (h / ".volta/bin").string() + ":" +
                     (h / ".local/bin").string() + ":" + (h / ".claude/local").string() + ":" + base;
  EXPECT_EQ(env_or("PATH"), want);
  widen_path();
  EXPECT_EQ(env_or("PATH"), want);  // nothing twice

  // A candidate whose text already occurs anywhere in PATH is left out.
  std::string with_local = (h / ".local/bin").string() + "/extra:" + base;
  ::setenv("PATH", with_local.c_str(), 1);
  fs::remove_all(h / ".nvm");
  widen_path();
  EXPECT_EQ(env_or("PATH"), (h / ".volta/bin").string() + ":" + (h / ".claude/local").string() + ":" + with_local);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(SettingsTest, FindClaudeSearchPathThenCandidatesThenBareName) {
  std::string saved = env_or("PATH");
  // The stand-in is on PATH as `claude`.
  EXPECT_EQ(_find_claude(), (env.root() / "bin" / "claude").string());
  EXPECT_EQ(CLAUDE_BIN(), (env.root() / "bin" / "claude").string());

  fs::path h = env.home();
  fs::path dir_named_claude = env.root() / "pathdir";
  fs::create_directories(dir_named_claude / "claude");  // a folder is not the tool
  put(env.root() / "pathdir2" / "claude", "#!/bin/sh\n");  // not executable
  std::string path = dir_named_claude.string() + ":" + (env.root() / "pathdir2").string();
  ::setenv("PATH", path.c_str(), 1);

  auto make = [&](const char* rel, bool exec) {
    put(h / rel, "#!/bin/sh\n");
    fs::permissions(h / rel, exec ? fs::perms(0755) : fs::perms(0644));
  };
  bool system_claude = false;
  for (const char* s : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/local/lib/node_modules/.bin/claude"})
    system_claude = system_claude || is_file(s);
  if (!system_claude) { EXPECT_EQ(_find_claude(), "claude"); }
  make(".volta/bin/claude", true);
  if (!system_claude) { EXPECT_EQ(_find_claude(), (h / ".volta/bin/claude").string()); }
  make(".npm-global/bin/claude", true);
  if (!system_claude) { EXPECT_EQ(_find_claude(), (h / ".npm-global/bin/claude").string()); }
  make(".local/bin/claude", true);
  make(".claude/local/claude", false);  // first candidate, but not executable
  EXPECT_EQ(_find_claude(), (h / ".local/bin/claude").string());
  fs::permissions(h / ".claude/local/claude", fs::perms(0755));
  EXPECT_EQ(_find_claude(), (h / ".claude/local/claude").string());
  ::setenv("PATH", saved.c_str(), 1);

  // The places named when nothing was found, in the order they are searched.
  auto places = claude_search_places();
  ASSERT_EQ(places.size(), 8u);
  EXPECT_EQ(places[0], "PATH");
  EXPECT_EQ(places[1], (h / ".claude/local/claude").string());
  EXPECT_EQ(places.back(), "/usr/local/lib/node_modules/.bin/claude");
  EXPECT_TRUE(claude_found());
  set_claude_bin("claude");  // what the search gives when it finds nothing
  EXPECT_FALSE(claude_found());
  set_claude_bin((h / ".claude/local/claude").string());
  EXPECT_TRUE(claude_found());
}

TEST_F(SettingsTest, LegacyDataFolderCopiedOnlyWithoutDataVariable) {
  fs::path legacy = env.home() / ".vantrelle";
  fs::path def = env.home() / ".quillory";
  put(legacy / "console_config.json", R"({"model": "opus"})");
  put(legacy / "uploads" / "a.txt", "kept");

  // QUILLORY_DATA set (even to the default folder's path): no copy.
  ::setenv("QUILLORY_DATA", def.c_str(), 1);
  env.restart(false);
  EXPECT_FALSE(fs::exists(def / "console_config.json"));
  EXPECT_EQ(run_settings().DEFAULT_MODEL, "sonnet");
  fs::remove_all(def);

  // Set but empty still counts as present: the default folder, no copy.
  ::setenv("QUILLORY_DATA", "", 1);
  env.restart(false);
  EXPECT_EQ(paths().DATA_DIR, def.string());
  EXPECT_FALSE(fs::exists(def / "console_config.json"));
  fs::remove_all(def);

  // Not in the environment at all and no data folder yet: copied whole, legacy left in place.
  ::unsetenv("QUILLORY_DATA");
  env.restart(false);
  EXPECT_EQ(paths().DATA_DIR, def.string());
  EXPECT_EQ(text_of(def / "uploads" / "a.txt"), "kept");
  EXPECT_EQ(run_settings().DEFAULT_MODEL, "opus");
  EXPECT_TRUE(is_file(legacy / "console_config.json"));

  // The data folder exists now: a later start copies nothing again.
  put(legacy / "uploads" / "b.txt", "new");
  env.restart(false);
  EXPECT_FALSE(fs::exists(def / "uploads" / "b.txt"));
}

TEST_F(SettingsTest, SeedingRefreshesFeaturesButNeverTheirMeta) {
  fs::path seed = env.root() / "seed", dest = env.root() / "installed";
  put(seed / "README.md", "top-level file");
  put(seed / "alpha" / "meta.json", R"({"id": "alpha", "enabled": true, "v": 2})");
  put(seed / "alpha" / "feature.js", "// v2");
  put(seed / "alpha" / "backend.py", "# v2");
  put(seed / "alpha" / "assets" / "icon.svg", "<svg v2/>");
  put(seed / "beta" / "meta.json", R"({"id": "beta"})");
  put(seed / "beta" / "feature.js", "// beta");
  put(seed / "beta" / "nested" / "x.txt", "deep");

  put(dest / "alpha" / "meta.json", R"({"id": "alpha", "enabled": false})");
  put(dest / "alpha" / "feature.js", "// v1");
  fs::permissions(dest / "alpha" / "feature.js", fs::perms(0444));  // read-only copy from a package
  put(dest / "alpha" / "user-notes.txt", "mine");
  put(dest / "alpha" / "assets" / "icon.svg", "<svg v1/>");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    _seed_custom_features(seed.string(), dest.string());
    EXPECT_EQ(text_of(dest / "alpha" / "meta.json"), R"({"id": "alpha", "enabled": false})");
    EXPECT_EQ(text_of(dest / "alpha" / "feature.js"), "// v2");
    EXPECT_EQ(text_of(dest / "alpha" / "backend.py"), "# v2");
    EXPECT_EQ(text_of(dest / "alpha" / "user-notes.txt"), "mine");
    EXPECT_EQ(text_of(dest / "alpha" / "assets" / "icon.svg"), "<svg v1/>");  // only files directly inside
    EXPECT_EQ(text_of(dest / "beta" / "meta.json"), R"({"id": "beta"})");   // a new feature comes whole
    EXPECT_EQ(text_of(dest / "beta" / "nested" / "x.txt"), "deep");
    EXPECT_FALSE(fs::exists(dest / "README.md"));
  }

  // A plain file where a feature folder would go stays as it is; a missing seed does nothing.
  put(dest / "gamma", "not a folder");
  put(seed / "gamma" / "feature.js", "// gamma");
  _seed_custom_features(seed.string(), dest.string());
  EXPECT_EQ(text_of(dest / "gamma"), "not a folder");
  EXPECT_NO_THROW(_seed_custom_features((env.root() / "no-such-seed").string(), dest.string()));
}

TEST_F(SettingsTest, RetiredFeaturesRemovedAndOldFilesMoved) {
  fs::path dir = env.root() / "features";
  for (const char* d : {"harness-critic/sub", "agent_preset", "keep-me"}) fs::create_directories(dir / d);
  put(dir / "harness-critic" / "sub" / "f.js", "x");
  _remove_retired_features(dir.string());
  EXPECT_FALSE(fs::exists(dir / "harness-critic"));
  EXPECT_FALSE(fs::exists(dir / "agent_preset"));
  EXPECT_TRUE(is_dir(dir / "keep-me"));
  EXPECT_NO_THROW(_remove_retired_features((env.root() / "none").string()));

  fs::path base = env.root() / "base", data = env.root() / "newdata";
  fs::create_directories(data);
  put(base / "console.db", "old db");
  put(base / "console_config.json", "old config");
  put(data / "console_config.json", "current config");
  _move_old_files(base.string(), (data / "console.db").string(), (data / "console_config.json").string());
  EXPECT_EQ(text_of(data / "console.db"), "old db");
  EXPECT_FALSE(fs::exists(base / "console.db"));
  EXPECT_EQ(text_of(data / "console_config.json"), "current config");  // the new one wins
  EXPECT_EQ(text_of(base / "console_config.json"), "old config");       // and the old stays
}

}  // namespace
}  // namespace quillory

#include "core/services.h"

namespace quillory {
namespace {

TEST(Services, ASettingReplacesTheDefaultAndIsReadAtEachCall) {
  test::TestEnv env;
  EXPECT_EQ(service_url("models_base", "/v1/models?limit=100"), "https://api.anthropic.com/v1/models?limit=100");
  EXPECT_EQ(service_base("tunnel_domain"), "trycloudflare.com");
  settings_update([](json& r) { r["models_base"] = "http://127.0.0.1:4567/"; });
  EXPECT_EQ(service_url("models_base", "/v1/models?limit=100"), "http://127.0.0.1:4567/v1/models?limit=100");
  settings_update([](json& r) { r["models_base"] = ""; });
  EXPECT_EQ(service_base("models_base"), "https://api.anthropic.com");
  EXPECT_EQ(service_base("no_such_service"), "");
}

}  // namespace
}  // namespace quillory
