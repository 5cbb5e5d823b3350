// Choosing and setting up a working folder in a temporary home: the home boundary, browsing,
// new folders, the project CLAUDE.md (with the stand-in writing the overview), the switch
// with its recent list and lock hooks, the folder dialogs, and tidying agents, skills and .env keys.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "accounts/scoped_env.h"
#include "accounts/vault.h"
#include "core/settings.h"
#include "engine/hooks.h"
#include "platform/platform.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/workdir.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;
using test::slurp;

class Workdir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CLAUDE_LOG", log_.c_str(), 1);
    // As at start-up: a switch installs the lock hooks.
    on_workdir_change(install_hooks);
  }
  // The change callback and the environment outlive the fixture object, so both are reset here.
  // The scenario variable is cleared too, though only one test sets it; otherwise its canned reply
  // would reach later tests in the same process.
  void TearDown() override {
    on_workdir_change(nullptr);
    ::unsetenv("FAKE_CLAUDE_LOG");
    ::unsetenv("FAKE_CLAUDE_SCENARIO");
  }
  // An empty result is how tests prove that no CLI run took place.
  std::vector<json> runs() { return test::fake_log_lines(log_); }
  fs::path home() const { return env.home(); }
  // Keeps the stored order, which the tests compare as newest first. The empty array default makes
  // an unset list read as empty.
  std::vector<std::string> recent() {
    std::vector<std::string> out;
    for (auto& d : setting("recent_workdirs", json::array())) out.push_back(d);
    return out;
  }
  // Builds the full text expected of a generated CLAUDE.md. Tests compare it for equality, so a
  // stray space or line break around the overview fails them.
  std::string md_of(const std::string& name, const std::string& overview) {
    return "# " + name + "\n\n" + overview + "\n\n" + WORK_CONVENTIONS;
  }

  // Must stay declared above log_: members are initialised in declaration order, and the log path
  // is derived from the root of env.
  test::TestEnv env;
  std::string log_ = (env.root() / "fake.log").string();
};

}  // namespace

TEST_F(Workdir, HomeBoundary) {
  fs::create_directories(home() / "proj");
  // Sits beside home and shares its leading characters, so a plain string prefix test would
  // wrongly take it as inside; only a comparison by path component tells them apart.
  fs::create_directories(env.root() / "home-evil");
  // One link leads out of home and the other stays within it. Together they show that a path is
  // judged by where it resolves to, not by how it is spelled.
  fs::create_symlink(env.root() / "home-evil", home() / "link-out");
  fs::create_symlink(home() / "proj", home() / "link-in");
  // An empty want means the path is refused; otherwise it is the resolved absolute path. For
  // example, home/missing/../link-out first reduces to home/link-out, which resolves to the
  // sibling folder, so the answer is nullopt.
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::string h = home().string();
  std::vector<Case> cases = {
      {h, h},
      {h + "/", h},
      {"~", h},
      {"~/proj", h + "/proj"},
      {h + "/new/deeper", h + "/new/deeper"},  // need not exist yet
      {h + "/link-in", h + "/proj"},
      {h + "/proj/../proj", h + "/proj"},
      {env.root().string(), std::nullopt},  // the parent
      {(env.root() / "home-evil").string(), std::nullopt},  // a sibling whose name begins with home's
      {h + "-evil", std::nullopt},
      {h + "/../home-evil", std::nullopt},
      {h + "/link-out", std::nullopt},
      {h + "/link-out/inner", std::nullopt},
      {h + "/new/../../home-evil", std::nullopt},
      // A missing folder's ".." brings the rest back onto an existing link, which still counts.
      {h + "/missing/../link-out", std::nullopt},
      {h + "/missing/../link-out/inner", std::nullopt},
      {h + "/missing/../link-in", h + "/proj"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(_safe_under_home(c.path), c.want) << c.path;
}

TEST_F(Workdir, BrowseShowsHomeForAnythingElse) {
  // Created as b before a so that the sorted answer is not just creation order. The dot folder and
  // the plain file added next must both be absent from the listing.
  for (const char* d : {"b", "a", "한글", ".hidden"}) fs::create_directories(home() / d);
  put(home() / "file.txt", "x");
  put(home() / "a" / "inner" / "x", "");
  fs::create_directories(env.root() / "outside");

  json top = browse_dir("");
  EXPECT_EQ(top["path"], home().string());
  EXPECT_EQ(top["home"], home().string());
  // Home is the top of what can be browsed, so it reports no parent to climb to.
  EXPECT_TRUE(top["parent"].is_null());
  EXPECT_EQ(top["dirs"], json({"a", "b", "한글"}));
  EXPECT_EQ(top["denied"], false);

  json a = browse_dir((home() / "a").string());
  EXPECT_EQ(a["path"], (home() / "a").string());
  EXPECT_EQ(a["parent"], home().string());
  EXPECT_EQ(a["dirs"], json({"inner"}));

  // A file, an existing folder outside home, a missing path and the filesystem root all fall back
  // to home instead of giving an error.
  for (std::string p : {(home() / "file.txt").string(), (env.root() / "outside").string(), (home() / "missing").string(),
                        std::string("/")})
    EXPECT_EQ(browse_dir(p)["path"], home().string()) << p;
}

TEST_F(Workdir, BrowseOfAFolderItMayNotList) {
  // Permission bits do not stop root, so the listing would succeed and the denied check could not
  // hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root may list any folder";
  fs::create_directories(home() / "locked" / "inner");
  fs::permissions(home() / "locked", fs::perms::none);
  json r = browse_dir((home() / "locked").string());
  // Access is restored straight after the call, before the checks, so that whatever cleans up or
  // looks inside later can enter the folder.
  fs::permissions(home() / "locked", fs::perms::owner_all);
  EXPECT_EQ(r["path"], (home() / "locked").string());
  EXPECT_EQ(r["parent"], home().string());
  // The denied flag is what separates a folder that refuses listing from an empty one, since both
  // give an empty dirs array. The path stays on the locked folder rather than falling back to
  // home.
  EXPECT_EQ(r["denied"], true);
  EXPECT_EQ(r["dirs"], json::array());
}

TEST_F(Workdir, MakeDir) {
  struct Case {
    std::string parent, name;
    json want;
  };
  const json bad_name = {{"error", "잘못된 폴더 이름"}};
  // Rows run in order against the same home. The name is trimmed before use, so the padded Korean
  // name creates the folder and the next row, without spaces, finds it there and still gets ok.
  // Two dots are refused anywhere in a name, even in x..y, and a name of blanks counts as empty.
  // The last row has a parent that does not exist yet, and it is created along with the child.
  std::vector<Case> cases = {
      {home().string(), "..", bad_name},
      {home().string(), "a/b", bad_name},
      {home().string(), "a\\b", bad_name},
      {home().string(), "x..y", bad_name},
      {home().string(), "   ", bad_name},
      {env.root().string(), "new", {{"error", "홈 폴더 안에서만 만들 수 있습니다."}}},
      {home().string() + "-evil", "new", {{"error", "홈 폴더 안에서만 만들 수 있습니다."}}},
      {home().string(), " 새 폴더 ", {{"ok", true}, {"path", (home() / "새 폴더").string()}}},
      {home().string(), "새 폴더", {{"ok", true}, {"path", (home() / "새 폴더").string()}}},  // already there
      {(home() / "a" / "b").string(), "c", {{"ok", true}, {"path", (home() / "a" / "b" / "c").string()}}},
  };
  for (auto& c : cases) EXPECT_EQ(make_dir(c.parent, c.name), c.want) << c.parent << " + " << c.name;
  EXPECT_TRUE(is_dir(home() / "a" / "b" / "c"));
  // A refused parent must leave nothing behind, not just return an error.
  EXPECT_FALSE(fs::exists(env.root() / "new"));
}

TEST_F(Workdir, SetupKeepsAnExistingClaudeMd) {
  // Mixed line ends, a control byte and no final newline: any rewrite or normalising of the text
  // would show up in the comparison below.
  const std::string mine = "내 규칙\r\n그대로\n\x01";
  put(home() / "proj" / "CLAUDE.md", mine);
  json r = setup_workdir("~/proj", "목적은 있지만 쓰이지 않는다");
  EXPECT_EQ(r, json({{"ok", true}, {"path", (home() / "proj").string()}}));
  EXPECT_EQ(slurp(home() / "proj" / "CLAUDE.md"), mine);
  for (const auto& d : WORKDIR_ASSET_DIRS) EXPECT_TRUE(is_dir(home() / "proj" / d)) << d;
  // A purpose was given, yet an existing CLAUDE.md means there is no overview to write, so the CLI
  // is not started.
  EXPECT_TRUE(runs().empty());
  // The switch has to reach three places: the current folder, the agents path derived from it, and
  // the saved setting.
  EXPECT_EQ(WORKDIR(), (home() / "proj").string());
  EXPECT_EQ(AGENTS_DIR(), (home() / "proj" / ".claude" / "agents").string());
  EXPECT_EQ(setting("workdir"), (home() / "proj").string());
  // The switch installed the lock hooks.
  EXPECT_TRUE(is_file(home() / "proj" / ".claude" / "hooks" / "lock.sh"));
  EXPECT_TRUE(is_file(home() / "proj" / ".claude" / "hooks" / "unlock.sh"));
  // The scripts alone do nothing until the project's local settings refer to them, so the
  // registration is checked as well.
  EXPECT_NE(slurp(home() / "proj" / ".claude" / "settings.local.json").find("lock.sh"), std::string::npos);
}

TEST_F(Workdir, SetupWritesTheOverview) {
  // No purpose: no CLI run, a placeholder overview.
  ASSERT_EQ(setup_workdir((home() / "empty").string(), "  \n ")["ok"], true);
  // A purpose of only spaces and line breaks counts as none.
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(slurp(home() / "empty" / "CLAUDE.md"), md_of("empty", "## 프로젝트 목적\n\n(목적 미입력)"));

  // The stand-in writes the overview; the prompt names the folder and the purpose as given.
  ::setenv("FAKE_CLAUDE_SCENARIO",
           test::write_scenario(env.root(), {{"reply", "\n## 프로젝트 개요\n- 한 줄 소개: 주간 보고서\n  "}}).c_str(), 1);
  // The leading space and inner line break are deliberate: the prompt must carry the purpose
  // untouched, while the reply, which also has stray blanks around it, is trimmed before it goes
  // into the file.
  const std::string purpose = " 매주 판매 데이터를 정리해\n보고서를 만든다";
  ASSERT_EQ(setup_workdir((home() / "sales").string(), purpose)["ok"], true);
  EXPECT_EQ(slurp(home() / "sales" / "CLAUDE.md"), md_of("sales", "## 프로젝트 개요\n- 한 줄 소개: 주간 보고서"));
  auto logged = runs();
  // The log covers the whole test, so a single entry also confirms that the earlier set-up without
  // a purpose added none. It is an ASSERT because the next line indexes the first entry.
  ASSERT_EQ(logged.size(), 1u);
  std::string prompt = logged[0]["prompt"];
  EXPECT_EQ(prompt.rfind("아래 '프로젝트 목적'을 바탕으로 CLAUDE.md 상단에", 0), 0u);
  EXPECT_TRUE(ends_with(prompt, "\n\n[폴더명] sales\n[프로젝트 목적]\n" + purpose)) << prompt;
  std::vector<std::string> argv = logged[0]["argv"];
  auto model = std::find(argv.begin(), argv.end(), "--model");
  // Both ASSERTs guard the dereference below: the flag must be present and must have a value after
  // it.
  ASSERT_NE(model, argv.end());
  ASSERT_NE(model + 1, argv.end());
  EXPECT_EQ(*(model + 1), "sonnet");

  // A CLI that fails leaves the purpose itself as the overview.
  ::setenv("FAKE_CLAUDE_SCENARIO", test::write_scenario(env.root(), {{"not_logged_in", true}}, "out.json").c_str(), 1);
  // A failed CLI run does not fail the set-up; the answer is still ok. Here the purpose is
  // trimmed, unlike in the prompt.
  ASSERT_EQ(setup_workdir((home() / "offline").string(), " 목적 ")["ok"], true);
  EXPECT_EQ(slurp(home() / "offline" / "CLAUDE.md"), md_of("offline", "## 프로젝트 목적\n\n목적"));

  EXPECT_EQ(std::string(WORK_CONVENTIONS).rfind("---\n\n## 이 폴더는 Quillory 작업 폴더입니다\n", 0), 0u);
  EXPECT_TRUE(ends_with(WORK_CONVENTIONS, "\n---\n\n꼼수 없이. 추측 없이. 사용자가 안 봐도 돌아가게.\n"));
}

TEST_F(Workdir, SetupRefusesOutsideHomeAndKeepsTheRecentList) {
  const std::string before = WORKDIR();
  // An empty path is an error here, whereas browse_dir takes it as home: setting up a folder needs
  // an explicit choice.
  for (std::string p : {env.root().string() + "/elsewhere", home().string() + "-evil/x", std::string("")}) {
    EXPECT_EQ(setup_workdir(p, ""), json({{"error", "홈 폴더 안의 경로만 가능합니다."}})) << p;
  }
  EXPECT_FALSE(fs::exists(env.root() / "elsewhere"));
  // A refusal must come before the switch, so the current folder is unchanged.
  EXPECT_EQ(WORKDIR(), before);

  // Six set-ups against a list that holds five: p1, the oldest, drops off. The empty purpose keeps
  // the CLI out of it.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(setup_workdir((home() / ("p" + std::to_string(i))).string(), "")["ok"], true);
  auto p = [&](int i) { return (home() / ("p" + std::to_string(i))).string(); };
  EXPECT_EQ(recent(), (std::vector<std::string>{p(6), p(5), p(4), p(3), p(2)}));
  // Choosing a recent folder again goes through the set-up, which only adds what is missing.
  fs::remove_all(home() / "p3" / "memory");
  put(home() / "p3" / "reports" / "kept.md", "kept");
  ASSERT_EQ(setup_workdir(p(3), "")["ok"], true);
  EXPECT_TRUE(is_dir(home() / "p3" / "memory"));
  EXPECT_EQ(slurp(home() / "p3" / "reports" / "kept.md"), "kept");
  // A folder chosen again moves to the front instead of appearing twice: 6 5 4 3 2 becomes 3 6 5 4
  // 2.
  EXPECT_EQ(recent(), (std::vector<std::string>{p(3), p(6), p(5), p(4), p(2)}));

  // The padding shows that the path is trimmed before it is matched against the list.
  EXPECT_EQ(remove_recent_workdir("  " + p(5) + " "), json({{"ok", true}}));
  EXPECT_EQ(recent(), (std::vector<std::string>{p(3), p(6), p(4), p(2)}));
  EXPECT_EQ(_load_config()["recent_workdirs"].size(), 4u);  // saved
}

TEST_F(Workdir, EnvFileReading) {
  struct Case {
    const char* name;
    std::string text;
    // A vector of pairs rather than a map, so the order of keys is checked too.
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Quotes come off in layers, so a value in double quotes around single quotes loses both pairs.
  // A hash starts a comment only at the beginning of a line; after a value it is part of the
  // value. For a repeated key, A=1, B=2, A=3 gives A with 3 in first place, then B.
  std::vector<Case> cases = {
      {"quotes", "A=\"double\"\nB='single'\nC=\"'both'\"\nD=\"\"", {{"A", "double"}, {"B", "single"}, {"C", "both"}, {"D", ""}}},
      {"comments and blanks", "# KEY=no\n\n   # spaced=no\nX=1 # stays", {{"X", "1 # stays"}}},
      {"trimming", "  KEY  =  value with space  \r\n", {{"KEY", "value with space"}}},
      {"first = splits", "URL=https://x.test/?a=b", {{"URL", "https://x.test/?a=b"}}},
      {"no = or no key", "JUSTTEXT\n=orphan\n  = x", {}},
      {"later value, first place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"CR line ends", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
  };
  for (auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.want) << c.name;
  put(env.root() / "x.env", "A=1\nB=2");
  EXPECT_EQ(_parse_env_kv((env.root() / "x.env").string()).size(), 2u);
  // A missing file and, below, a folder in place of a file both read as no keys rather than
  // raising an error.
  EXPECT_TRUE(_parse_env_kv((env.root() / "missing.env").string()).empty());
  EXPECT_TRUE(_parse_env_kv(env.root().string()).empty());
}

TEST_F(Workdir, ScanFindsStrayAssets) {
  fs::path wd = env.work();
  EXPECT_EQ(scan_workdir_assets(), json::parse(R"({"agents":[],"skills":[],"env":null,"mcp_ok":false})"));
  put(wd / "agents" / "b.md", "");
  put(wd / "agents" / "a.md", "");
  put(wd / "agents" / "notes.txt", "");
  // A folder with an .md name is not an agent, whereas a skill may be either an .md file or a
  // folder, as s1.md and s2 show.
  fs::create_directories(wd / "agents" / "folder.md");
  put(wd / ".agents" / "c.md", "");
  fs::create_directories(wd / "skills" / "s2");
  put(wd / "skills" / "s1.md", "");
  fs::create_directories(wd / "skills" / ".cache");
  put(wd / ".mcp.json", "{}");
  // Each line tests one rule: EMPTY has no value to offer, and HELD is already in the vault as a
  // key, so both are left out. FILEKIND is offered even though the vault has that name, because
  // the entry there is of the file kind.
  put(wd / ".env", "# keys\nFRESH=abc\nEMPTY=\nHELD=new\nFILEKIND=v\nLATER='x'\n");
  _vault_add("HELD", "", "old");
  _vault_add("FILEKIND", "", "/some/file", "file", "file");
  // Agents are sorted within each folder, with those from agents ahead of those from .agents.
  EXPECT_EQ(scan_workdir_assets(), json::parse(R"({"agents":["agents/a.md","agents/b.md",".agents/c.md"],
    "skills":["skills/s1.md","skills/s2"],"env":{"path":".env","keys":["FRESH","FILEKIND","LATER"]},"mcp_ok":true})"));
  // Nothing new to offer: no env at all.
  put(wd / ".env", "HELD=x\nEMPTY=");
  // With every key filtered out, env becomes null instead of an object with an empty list, so a
  // caller can test that one value.
  EXPECT_TRUE(scan_workdir_assets()["env"].is_null());
  // Only a file .mcp.json counts.
  fs::remove(wd / ".mcp.json");
  fs::create_directories(wd / ".mcp.json");
  EXPECT_EQ(scan_workdir_assets()["mcp_ok"], false);
}

TEST_F(Workdir, OrganizeNeverOverwrites) {
  fs::path wd = env.work();
  put(wd / "agents" / "x.md", "x");
  // The same name exists at the destination with different content, so the checks below can tell
  // which copy survived where.
  put(wd / "agents" / "clash.md", "stray");
  put(wd / ".claude" / "agents" / "clash.md", "kept");
  put(wd / "agents" / "notes.txt", "stays");
  put(wd / ".agents" / "y.md", "y");
  put(wd / ".agents" / ".hidden.md", "stays");
  put(wd / "skills" / "sk" / "SKILL.md", "skill");
  fs::create_directories(wd / "skills" / "dup");
  fs::create_directories(wd / ".claude" / "skills" / "dup");  // even an empty folder is not replaced
  put(wd / "skills" / ".cache", "stays");

  // Skills only first.
  EXPECT_EQ(organize_workdir_assets(false, true), json::parse(R"({"agents":[],"skills":["sk"],"skipped":["skills/dup"]})"));
  EXPECT_EQ(slurp(wd / ".claude" / "skills" / "sk" / "SKILL.md"), "skill");
  // Turning agents off must leave their files where they were.
  EXPECT_TRUE(is_file(wd / "agents" / "x.md"));

  // The default call handles both kinds. The skill moved earlier is no longer reported, but the
  // clash in skills is reported again because its source is still in place.
  EXPECT_EQ(organize_workdir_assets(),
            json::parse(R"({"agents":["x.md","y.md"],"skills":[],"skipped":["agents/clash.md","skills/dup"]})"));
  EXPECT_EQ(slurp(wd / ".claude" / "agents" / "clash.md"), "kept");
  EXPECT_EQ(slurp(wd / "agents" / "clash.md"), "stray");
  EXPECT_EQ(slurp(wd / ".claude" / "agents" / "y.md"), "y");
  // Assets are moved, not copied, so the stray original is gone.
  EXPECT_FALSE(fs::exists(wd / "agents" / "x.md"));
  // Hidden entries and files of other types stay put, and they are not listed as skipped either.
  for (auto p : {wd / "agents" / "notes.txt", wd / ".agents" / ".hidden.md", wd / "skills" / ".cache"})
    EXPECT_TRUE(is_file(p)) << p;
  EXPECT_TRUE(is_dir(wd / "skills" / "dup"));
}

TEST_F(Workdir, ImportEnvKeys) {
  const std::string env_text = "A=\"alpha-value\"\nB=\nHELD=new-value\n";
  put(env.work() / ".env", env_text);
  // Added before the import, so it keeps index 0 in the vault and the newly imported A lands at
  // index 1.
  _vault_add("HELD", "Google", "old-value");
  // B is dropped for its empty value, MISSING because the file lacks it, the second A as a repeat
  // and 7 because it is not a string. HELD counts as added although it only replaces a value.
  EXPECT_EQ(import_env_to_vault(json({"A", "B", "MISSING", "A", 7, "HELD"})), json({{"added", {"A", "HELD"}}}));
  json items = _vault_load();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["name"], "A");
  EXPECT_EQ(items[1]["value"], "alpha-value");
  EXPECT_EQ(items[1]["provider"], "");
  EXPECT_EQ(items[1]["kind"], "key");
  EXPECT_EQ(items[1]["src"], "env");
  EXPECT_EQ(items[0]["value"], "new-value");  // an existing key takes the file's value in place
  EXPECT_EQ(items[0]["provider"], "Google");
  // Importing reads the .env file and must not alter it.
  EXPECT_EQ(slurp(env.work() / ".env"), env_text);
  // A bare string instead of an array adds nothing, even though A is a key in the file.
  EXPECT_EQ(import_env_to_vault(json("A")), json({{"added", json::array()}}));
}

TEST_F(Workdir, NativeFolderDialog) {
  test::ScopedEnv e;
  fs::path bin = env.root() / "dialogs";
  fs::create_directories(bin);
  const std::string args = (env.root() / "dialog-args").string();
  // Writes a fake dialog program that first records its arguments, one per line, and then runs the
  // given body. It uses an absolute interpreter path and shell built-ins, since PATH will hold
  // nothing but this folder.
  auto tool = [&](const std::string& name, const std::string& body) {
    put(bin / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  };
  // Removes both tools before adding the wanted ones, so a phase does not inherit a program from
  // the one before it.
  auto only = [&](bool zenity, bool kdialog) {
    fs::remove(bin / "zenity");
    fs::remove(bin / "kdialog");
    if (zenity) tool("zenity", "echo \"$ZENITY_OUT\"; exit ${ZENITY_RC:-0}");
    if (kdialog) tool("kdialog", "echo /home/k/picked/; exit 0");
  };
  e.set("PATH", bin.string());
  e.set("DISPLAY", ":0");
  // Cleared so that the later removal of DISPLAY really leaves no screen, even when the tests run
  // inside a Wayland session.
  e.unset("WAYLAND_DISPLAY");

  // With both installed zenity must win; kdialog would answer with a different path.
  only(true, true);
  e.set("ZENITY_OUT", "/home/u/작업 폴더/");
  FolderChoice c = pick_folder_native();
  EXPECT_EQ(c.path, "/home/u/작업 폴더");
  EXPECT_FALSE(c.cancelled);
  EXPECT_NE(slurp(args).find("--directory\n"), std::string::npos);
  EXPECT_EQ(pick_folder_answer(), json({{"path", "/home/u/작업 폴더"}}));

  // Exit code 1 is zenity's cancel, and success with no output is treated the same way. Another
  // code, 5 here, is reported as an error so that a broken dialog is not mistaken for a user who
  // changed their mind.
  e.set("ZENITY_RC", "1");
  e.set("ZENITY_OUT", "");
  EXPECT_EQ(pick_folder_answer(), json({{"cancelled", true}}));
  e.set("ZENITY_RC", "0");
  EXPECT_EQ(pick_folder_answer(), json({{"cancelled", true}}));  // nothing printed
  e.set("ZENITY_RC", "5");
  EXPECT_EQ(pick_folder_answer(), json({{"error", "폴더 선택 창을 열지 못했습니다."}}));

  only(false, true);
  EXPECT_EQ(pick_folder_answer(), json({{"path", "/home/k/picked"}}));
  EXPECT_NE(slurp(args).find("--getexistingdirectory\n"), std::string::npos);

  e.unset("DISPLAY");
  EXPECT_NE(json_str(pick_folder_answer(), "error").find("화면이 없어"), std::string::npos);
  e.set("DISPLAY", ":0");
  // The reverse case: a screen but no dialog program, and the message has to name what can be
  // installed.
  only(false, false);
  EXPECT_NE(json_str(pick_folder_answer(), "error").find("zenity 또는 kdialog"), std::string::npos);
}
