// The macOS update step's text work, checked on any system: the swap script run by the real
// bash over real folders (with an `open` that only notes what it was asked to open), the mount
// point of `hdiutil attach` output, and the bundle of the running executable.
#include "platform/mac/app_update_steps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {
namespace {

class MacUpdateStep : public ::testing::Test {
 protected:
  test::TestEnv env{false};
  fs::path dir, bin, script, target, staged, opened;

  void SetUp() override {
    dir = env.root() / "swap";
    bin = dir / "bin";
    script = dir / "update_swap.sh";
    target = dir / "Applications" / "Quillory.app";
    staged = dir / "data" / "update_staged.app";
    opened = dir / "opened.log";
    fs::create_directories(bin);
    ASSERT_TRUE(write_file_atomic(bin / "open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n", 0755));
    ASSERT_TRUE(write_file_atomic(script, UPDATE_SWAP_SH, 0755));
  }
  void bundle(const fs::path& at, const std::string& version) { test::put(at / "Contents" / "version", version); }
  std::string version_of(const fs::path& at) { return test::slurp(at / "Contents" / "version"); }
  ProcessOptions swap_of(long long pid) {
    ProcessOptions o;
    o.argv = {"/bin/bash", script.string(), std::to_string(pid), target.string(), staged.string()};
    o.env_add = {{"PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")}};
    return o;
  }
  // A process id that has ended and been collected.
  long long ended_pid() {
    ProcessOptions o;
    o.argv = {"true"};
    auto p = Process::spawn(o);
    p->wait();
    return p->pid();
  }
};

TEST_F(MacUpdateStep, SwapScriptMovesTheNewBundleInOrKeepsTheOld) {
  struct Case {
    const char* name;
    bool running, staged, old_backup;
    int code;
    std::string target_version;  // "<missing>": no bundle at the target
    bool staged_left;
    std::string opened;  // "" or the target
  } cases[] = {
      {"the new bundle moves in", true, true, false, 0, "2.10.0", false, "target"},
      {"an earlier backup is replaced, not kept", true, true, true, 0, "2.10.0", false, "target"},
      {"a staged bundle that is not there: the old one is restored", true, false, false, 0, "2.9.0", false, "target"},
      {"a running bundle that cannot move aside: nothing changes", false, true, false, 1, "<missing>", true, ""},
  };
  for (auto& c : cases) {
    std::error_code ec;
    fs::remove_all(target.parent_path(), ec);
    fs::remove_all(staged.parent_path(), ec);
    fs::remove_all(target.string() + ".bak", ec);
    fs::remove(opened, ec);
    if (c.running) bundle(target, "2.9.0");
    if (c.staged) bundle(staged, "2.10.0");
    if (c.old_backup) bundle(target.string() + ".bak", "2.8.0");
    fs::create_directories(staged.parent_path());

    RunResult r = run_capture(swap_of(ended_pid()), 60);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(version_of(target), c.target_version) << c.name;
    EXPECT_FALSE(fs::exists(target.string() + ".bak")) << c.name;
    EXPECT_EQ(fs::exists(staged), c.staged_left) << c.name;
    EXPECT_EQ(test::slurp(opened), c.opened.empty() ? "<missing>" : target.string() + "\n") << c.name;
  }
}

// The processes whose parent is `parent` and whose name is `name`.
bool has_child_named(long long parent, const std::string& name) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto stat = read_file(e.path() / "stat", 4096);
    if (!stat) continue;
    // pid (comm) state ppid ...
    auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    auto rest = split(stat->substr(close + 2), ' ');
    if (rest.size() > 1 && rest[1] == std::to_string(parent) && stat->substr(open + 1, close - open - 1) == name) return true;
  }
  return false;
}

TEST_F(MacUpdateStep, SwapScriptWaitsForTheProgramToEnd) {
  bundle(target, "2.9.0");
  bundle(staged, "2.10.0");
  ProcessOptions o;
  o.argv = {"sleep", "600"};
  auto program = Process::spawn(o);
  auto swap = Process::spawn(swap_of(program->pid()));
  // Its half-second pauses show that it is in its waiting loop, before any move.
  ASSERT_TRUE(test::wait_until([&] { return has_child_named(swap->pid(), "sleep"); }));
  EXPECT_EQ(version_of(target), "2.9.0");
  EXPECT_FALSE(fs::exists(opened));
  program->kill_group(9);
  program->wait();
  EXPECT_EQ(swap->wait(), 0);
  EXPECT_EQ(version_of(target), "2.10.0");
  EXPECT_EQ(test::slurp(opened), target.string() + "\n");
}

TEST_F(MacUpdateStep, MountPointOfTheAttachOutput) {
  struct Case {
    const char* name;
    std::string out, mount;
  } cases[] = {
      {"the volume of the last partition",
       "/dev/disk4          \tGUID_partition_scheme          \t\n"
       "/dev/disk4s1        \tApple_HFS                      \t/Volumes/Quillory 2.10.0\n",
       "/Volumes/Quillory 2.10.0"},
      {"the last of several, blanks and a carriage return trimmed",
       "/dev/disk5s1\tApple_HFS\t/Volumes/One\n/dev/disk5s2\tApple_HFS\t/Volumes/Two  \r\n/dev/disk5s3\tEFI\t\n",
       "/Volumes/Two"},
      {"no volume", "hdiutil: attach failed - image not recognized\n", ""},
      {"nothing", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(_update_mount_point(c.out), c.mount) << c.name;
}

TEST_F(MacUpdateStep, BundleOfTheRunningExecutable) {
  struct Case {
    std::string exe, bundle;
  } cases[] = {
      {"/Applications/Quillory.app/Contents/MacOS/quillory", "/Applications/Quillory.app"},
      {"/Volumes/old.app.d/Quillory.app/Contents/MacOS/quillory", "/Volumes/old.app.d/Quillory.app"},
      {"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/q", "/A/Outer.app"},
      {"/Users/me/src/quillory/build/quillory", ""},
      {"/Users/me/Quillory.app", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(_bundle_of_executable(c.exe), c.bundle) << c.exe;
}

}  // namespace
}  // namespace quillory
