// File-lock hooks: installation into a working folder's settings, the switch, and the two
// scripts run for real with bash against the data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "engine/hooks.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::put;
using test::slurp;
using test::wait_until;

class LockHooks : public ::testing::Test {
 protected:
  void SetUp() override { install_lock_hooks(WORKDIR()); }
  fs::path settings_file() const { return env.work() / ".claude" / "settings.local.json"; }
  ojson settings() const { return ojson::parse(slurp(settings_file())); }
  fs::path locks() const { return env.data() / "locks"; }
  fs::path note(const std::string& card) const { return env.data() / "waiting" / card; }

  static std::string input(const std::string& file_path) {
    json tool = json::object();
    if (!file_path.empty()) tool["file_path"] = file_path;
    tool["content"] = "x";
    return json({{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"tool_input", tool}}).dump();
  }
  ProcessOptions script(const std::string& name, const std::string& card) const {
    ProcessOptions o;
    o.argv = {"bash", ".claude/hooks/" + name};
    o.cwd = env.work().string();
    o.env_remove = {"ZEM_CARD"};
    if (!card.empty()) o.env_add["ZEM_CARD"] = card;
    return o;
  }
  // One hook call to its end.
  int run(const std::string& name, const std::string& file_path, const std::string& card = "") const {
    return run_capture(script(name, card), 60, input(file_path)).code;
  }
  // A lock call that may have to wait, left running.
  std::unique_ptr<Process> start_lock(const std::string& file_path, const std::string& card) const {
    ProcessOptions o = script("lock.sh", card);
    o.stdin_text = input(file_path);
    return Process::spawn(o);
  }
  static int hook_count(const ojson& list, const std::string& script_name) {
    int n = 0;
    for (auto& e : list)
      for (auto& h : e["hooks"])
        if (h["command"].get<std::string>().find(script_name) != std::string::npos) ++n;
    return n;
  }

  test::TestEnv env;
};

TEST_F(LockHooks, InstallsScriptsAndEntriesOnce) {
  install_lock_hooks(WORKDIR());
  fs::path hooks = env.work() / ".claude" / "hooks";
  EXPECT_EQ(test::mode_of(hooks / "lock.sh"), 0755);
  EXPECT_EQ(test::mode_of(hooks / "unlock.sh"), 0755);
  EXPECT_EQ(slurp(hooks / "lock.sh"), lock_script(paths().DATA_DIR));
  EXPECT_NE(slurp(hooks / "lock.sh").find("[ -f \"" + env.data().string() + "/locks_off\" ] && exit 0"), std::string::npos);
  EXPECT_NE(slurp(hooks / "unlock.sh").find("LD=\"" + env.data().string() + "/locks\""), std::string::npos);
  ojson s = settings();
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 1u);
  ASSERT_EQ(s["hooks"]["PostToolUse"].size(), 1u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][0],
            ojson::parse(R"({"matcher": "Write|Edit|MultiEdit|NotebookEdit",
                             "hooks": [{"type": "command", "command": "bash .claude/hooks/lock.sh", "timeout": 600}]})"));
  EXPECT_EQ(s["hooks"]["PostToolUse"][0]["hooks"][0],
            ojson::parse(R"({"type": "command", "command": "bash .claude/hooks/unlock.sh", "timeout": 30})"));
  EXPECT_TRUE(is_dir(locks()));
}

// The scripts' lines as they must read, the data folder written in; the two interpreter
// programs are checked by their frame, and bash itself reads the folder back, quotes and
// dollar signs included.
TEST(LockScripts, LinesAsWrittenAndTheFolderQuoted) {
  const std::string dir = "/srv/q \"a$b`c\\d";
  const std::string q = "/srv/q \\\"a\\$b\\`c\\\\d";
  const std::string py_open = "=$(printf '%s' \"$IN\" | /usr/bin/python3 -c \"", py_close = "\" 2>/dev/null)";
  const std::vector<std::string> lock = {
      "#!/bin/bash",
      "# Quillory 파일 락 (PreToolUse) — 다른 세션이 같은 파일을 쓰는 중이면 대기",
      "[ -f \"" + q + "/locks_off\" ] && exit 0",
      "LD=\"" + q + "/locks\"; mkdir -p \"$LD\"",
      "IN=$(cat)",
      "KEY" + py_open,
      "[ -z \"$KEY\" ] && exit 0",
      "BN" + py_open,
      "WF=\"" + q + "/waiting/$ZEM_CARD\"",
      "L=\"$LD/$KEY\"; W=0",
      "while ! mkdir \"$L\" 2>/dev/null; do",
      "  [ -n \"$ZEM_CARD\" ] && { mkdir -p \"" + q + "/waiting\"; printf '%s' \"$BN\" > \"$WF\"; }   # 대기 표시",
      "  AGE=$(( $(date +%s) - $(date -r \"$L\" +%s 2>/dev/null || date +%s) ))",
      "  [ \"$AGE\" -gt 180 ] && { rm -rf \"$L\" 2>/dev/null; continue; }",
      "  sleep 0.3; W=$((W+1)); [ \"$W\" -gt 1500 ] && break",
      "done",
      "[ -n \"$ZEM_CARD\" ] && rm -f \"$WF\" 2>/dev/null   # 획득(또는 통과) → 대기 표시 제거",
      "exit 0",
  };
  const std::vector<std::string> unlock = {
      "#!/bin/bash",
      "LD=\"" + q + "/locks\"",
      "IN=$(cat)",
      "KEY" + py_open,
      "[ -n \"$KEY\" ] && rm -rf \"$LD/$KEY\" 2>/dev/null",
      "exit 0",
  };
  for (auto& [text, want] : {std::pair{lock_script(dir), lock}, std::pair{unlock_script(dir), unlock}}) {
    std::vector<std::string> lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_EQ(lines.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
      if (ends_with(want[i], py_open)) {
        EXPECT_TRUE(starts_with(lines[i], want[i]) && ends_with(lines[i], py_close)) << lines[i];
        EXPECT_EQ(lines[i].find_first_of("\"$`\\", want[i].size()), lines[i].size() - py_close.size()) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
      }
    }
  }
  ProcessOptions o;
  o.argv = {"bash", "-c", split(unlock_script(dir), '\n')[1] + "; printf '%s' \"$LD\""};
  EXPECT_EQ(run_capture(o, 30).out, dir + "/locks");
}

TEST_F(LockHooks, OtherSettingsAndHooksAreKept) {
  put(settings_file(), R"J({
  "permissions": {"allow": ["Bash(ls)"]},
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "notify.sh"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo 검사"}]}]
  },
  "model": "opus"
})J");
  ::chmod(settings_file().c_str(), 0600);
  install_lock_hooks(WORKDIR());
  install_lock_hooks(WORKDIR());
  EXPECT_EQ(test::mode_of(settings_file()), 0600);
  ojson s = settings();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "hooks", "model"}));
  EXPECT_EQ(s["permissions"]["allow"][0], "Bash(ls)");
  EXPECT_EQ(s["hooks"]["Stop"][0]["hooks"][0]["command"], "notify.sh");
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "echo 검사");
  EXPECT_EQ(hook_count(s["hooks"]["PreToolUse"], "lock.sh"), 1);
  EXPECT_EQ(hook_count(s["hooks"]["PostToolUse"], "unlock.sh"), 1);
  EXPECT_NE(slurp(settings_file()).find("검사"), std::string::npos);

  // A broken settings file counts as empty and is replaced by one with the entries.
  put(settings_file(), "{broken");
  install_lock_hooks(WORKDIR());
  EXPECT_EQ(hook_count(settings()["hooks"]["PreToolUse"], "lock.sh"), 1);
}

TEST_F(LockHooks, HomeFolderAndEmptyFolderAreSkipped) {
  install_lock_hooks(env.home().string());
  fs::create_symlink(env.home(), env.root() / "home-link");
  install_lock_hooks((env.root() / "home-link").string());
  install_lock_hooks("");
  EXPECT_FALSE(fs::exists(env.home() / ".claude" / "hooks"));
  EXPECT_FALSE(fs::exists(env.home() / ".claude" / "settings.local.json"));
}

TEST_F(LockHooks, SwitchCreatesAndRemovesTheFlag) {
  EXPECT_TRUE(filelock_on());
  EXPECT_EQ(set_filelock(false), json({{"ok", true}, {"on", false}}));
  EXPECT_TRUE(fs::exists(env.data() / "locks_off"));
  EXPECT_EQ(test::mode_of(env.data() / "locks_off"), 0600);
  EXPECT_FALSE(filelock_on());
  EXPECT_EQ(set_filelock(false)["on"], false);
  EXPECT_EQ(set_filelock(true), json({{"ok", true}, {"on", true}}));
  EXPECT_FALSE(fs::exists(env.data() / "locks_off"));
  EXPECT_TRUE(filelock_on());
}

TEST_F(LockHooks, SecondWriterWaitsForTheFirst) {
  const std::string file = (env.work() / "보고서.md").string();
  const fs::path lock_dir = locks() / md5_hex(file);
  EXPECT_EQ(run("lock.sh", file), 0);
  ASSERT_TRUE(is_dir(lock_dir));

  auto second = start_lock(file, "7");
  ASSERT_TRUE(wait_until([&] { return slurp(note("7")) == "보고서.md"; }, 20)) << slurp(note("7"));
  EXPECT_TRUE(second->alive());
  // Another file is not held up meanwhile.
  EXPECT_EQ(run("lock.sh", (env.work() / "other.md").string(), "8"), 0);
  EXPECT_FALSE(fs::exists(note("8")));

  EXPECT_EQ(run("unlock.sh", file), 0);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_FALSE(fs::exists(note("7")));
  EXPECT_TRUE(is_dir(lock_dir));  // now the second one's
  EXPECT_EQ(run("unlock.sh", file), 0);
  EXPECT_FALSE(fs::exists(lock_dir));
}

TEST_F(LockHooks, LocksOffLetsBothThrough) {
  const std::string file = (env.work() / "a.md").string();
  EXPECT_EQ(run("lock.sh", file), 0);
  set_filelock(false);
  // The lock is still held, but a switched-off run never looks at it.
  auto second = start_lock(file, "3");
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(run("lock.sh", file, "4"), 0);
  EXPECT_FALSE(fs::exists(note("3")));
  EXPECT_FALSE(fs::exists(note("4")));
}

TEST_F(LockHooks, StaleLockIsTakenOver) {
  const std::string file = (env.work() / "stale.md").string();
  const fs::path lock_dir = locks() / md5_hex(file);
  fs::create_directories(lock_dir);
  struct timespec old[2] = {{::time(nullptr) - 200, 0}, {::time(nullptr) - 200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir.c_str(), old, 0), 0);
  EXPECT_EQ(run("lock.sh", file, "9"), 0);
  ASSERT_TRUE(is_dir(lock_dir));
  struct stat st{};
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 100);  // a fresh lock, not the old one
  EXPECT_FALSE(fs::exists(note("9")));
}

TEST_F(LockHooks, WriteWithoutPathPassesAtOnce) {
  EXPECT_EQ(run("lock.sh", "", "5"), 0);
  EXPECT_EQ(run("unlock.sh", ""), 0);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(locks(), ec));
  EXPECT_FALSE(fs::exists(note("5")));
  // Input that is not JSON has no key either.
  EXPECT_EQ(run_capture(script("lock.sh", "5"), 60, "not json").code, 0);
  EXPECT_TRUE(fs::is_empty(locks(), ec));
}

}  // namespace
}  // namespace quillory
