/*
 * Checks how slash commands are gathered from skill folders, command folders and installed
 * plug-ins, how each gets its one-line description, and how they merge with the built-ins. The
 * tests first write files under the fixture's home and work folders and then call the lookups,
 * which take no folder argument and so depend on what is on disk by then. The index, the lookup of
 * a single name and the slash expansion are held to one precedence: the global copy beats the
 * local one, and a global skill beats a global command of the same name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/prompt.h"
#include "support/test_env.h"
#include "workspace/commands.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

class Commands : public ::testing::Test {
 protected:
  test::TestEnv env;
  fs::path home_claude() const { return env.home() / ".claude"; }
  fs::path work_claude() const { return env.work() / ".claude"; }

  // Two plug-ins, listed so that the file's order differs from alphabetical order.
  void install_plugins(fs::path& zeta, fs::path& alpha) {
    // Both references are filled in for the caller, which needs them to build the expected paths.
    // The plug-ins live outside either .claude folder, so installPath is what leads to them.
    zeta = env.root() / "plugins" / "zeta";
    alpha = env.root() / "plugins" / "alpha";
    put(zeta / "commands" / "pcmd.md", "# Plug-in command");
    put(zeta / "commands" / "both.md", "from commands");
    put(zeta / "skills" / "both" / "SKILL.md", "from skills");
    put(zeta / "skills" / "pskill" / "SKILL.md", "description: plug-in skill");
    put(zeta / "commands" / "dup.md", "zeta dup");
    put(alpha / "commands" / "dup.md", "alpha dup");
    put(alpha / "commands" / "onlyalpha.md", "alpha only");
    // Written by hand so that "zeta" really comes first in the file.
    std::string text = R"({"version":2,"plugins":{"zeta@market":[{"installPath":")" + zeta.string() +
                       R"("}],"alpha@market":[{"installPath":""},{"scope":"user"},{"installPath":")" +
                       alpha.string() + R"("}]}})";
    // alpha's list opens with an empty installPath and an item that has none; the reader must get
    // past both to the third, or onlyalpha would be missing from the index.
    put(home_claude() / "plugins" / "installed_plugins.json", text);
  }
};

}  // namespace

TEST_F(Commands, IndexOrderAndFirstRegistrationWins) {
  put(home_claude() / "skills" / "shared" / "SKILL.md", "# Global shared");
  put(work_claude() / "skills" / "shared" / "SKILL.md", "# Local shared");
  put(work_claude() / "skills" / "alpha" / "SKILL.md", "Alpha skill");
  fs::create_directories(home_claude() / "skills" / "nofile");
  put(home_claude() / "skills" / "stray.md", "a file, not a skill folder");
  put(home_claude() / "commands" / "shared.md", "command named like a skill");
  put(home_claude() / "commands" / "deploy.md", "Global deploy");
  put(work_claude() / "commands" / "deploy.md", "Local deploy");
  put(work_claude() / "commands" / "local.md", "Local only");
  put(home_claude() / "commands" / "notes.txt", "not markdown");
  // Without the extension no name is left, and an empty name must not be registered.
  put(home_claude() / "commands" / ".md", "no name");
  // Ends in .md but is a folder, so a test of the extension alone would take it for a command.
  fs::create_directories(home_claude() / "commands" / "folder.md");
  fs::path zeta, alpha;
  install_plugins(zeta, alpha);

  auto idx = _command_index();
  std::map<std::string, std::string> want = {
      {"shared", (home_claude() / "skills" / "shared" / "SKILL.md").string()},
      {"alpha", (work_claude() / "skills" / "alpha" / "SKILL.md").string()},
      {"deploy", (home_claude() / "commands" / "deploy.md").string()},
      {"local", (work_claude() / "commands" / "local.md").string()},
      {"pcmd", (zeta / "commands" / "pcmd.md").string()},
      {"both", (zeta / "commands" / "both.md").string()},  // a plug-in's commands before its skills
      {"pskill", (zeta / "skills" / "pskill" / "SKILL.md").string()},
      {"dup", (zeta / "commands" / "dup.md").string()},  // plug-ins in the file's order
      {"onlyalpha", (alpha / "commands" / "onlyalpha.md").string()},
  };
  // Copied into a std::map so that one comparison covers names and paths, extras included; it says
  // nothing about the index's own order.
  std::map<std::string, std::string> got;
  for (auto& [name, def] : idx) got[name] = def.path;
  EXPECT_EQ(got, want);
  EXPECT_EQ(idx["shared"].desc, "Global shared");
  EXPECT_EQ(idx["pskill"].desc, "plug-in skill");

  // The expansion looks names up with the same precedence.
  for (auto& [name, path] : want) EXPECT_EQ(command_file(name), path) << name;
  EXPECT_FALSE(command_file("nofile"));
  EXPECT_FALSE(command_file("notes"));
  EXPECT_FALSE(command_file(""));
  EXPECT_EQ(_expand_slash("/dup"), "[슬래시 커맨드 /dup]\n\nzeta dup");
}

TEST_F(Commands, BrokenPluginFilesAddNothing) {
  // The one valid command: finding it alone shows that bad plug-in data neither adds entries nor
  // stops the rest of the index.
  put(home_claude() / "commands" / "mine.md", "mine");
  // Each text breaks at a different depth: the syntax, the top level, plugins, one plug-in's
  // value, then the items in its list.
  for (std::string text : {"not json", "[1,2]", R"({"plugins": []})", R"({"plugins": {"x": {"installPath": "/"}}})",
                           R"({"plugins": {"x": [7, {"installPath": 3}]}})"}) {
    put(home_claude() / "plugins" / "installed_plugins.json", text);
    auto idx = _command_index();
    EXPECT_EQ(idx.size(), 1u) << text;
    EXPECT_TRUE(idx.count("mine")) << text;
  }
}

TEST_F(Commands, FirstDescription) {
  fs::path d = env.root() / "desc";
  std::string long_line(200, 'w');
  std::string korean;
  // This syllable takes three bytes in UTF-8, so the cut to 90 characters keeps 270 of 300 bytes;
  // a cut at 90 bytes would keep 30 characters.
  for (int i = 0; i < 100; ++i) korean += "한";
  struct Case {
    const char* name;
    std::string text, want;
  };
  // A line starting with description: in the first column wins wherever it stands in the part
  // searched. Otherwise the first line with real text is used, so front matter without a
  // description gives "name: tool": the --- line is skipped and the next one taken.
  std::vector<Case> cases = {
      {"quoted description", "---\nname: x\ndescription: \"Says hi\"\n---\nBody", "Says hi"},
      {"single quotes", "description:  'single'  \n", "single"},
      {"description line wins over earlier text", "# Title\ndescription: later", "later"},
      {"indented description line is not one", "  description: no\n# Heading", "description: no"},
      {"markdown heading", "\n\n## Heading text \nmore", "Heading text"},
      {"front matter without description", "---\nname: tool\n---\nBody", "name: tool"},
      {"quoted first line", "  \"Quoted line\"  ", "Quoted line"},
      {"only rules and hashes", "---\n###\n   \n----", ""},
      {"cut to 90 characters", korean, korean.substr(0, 90 * 3)},
      {"long ASCII line", long_line, long_line.substr(0, 90)},
      {"CRLF lines", "\r\n# Win\r\nx", "Win"},
      {"beyond 2000 characters", std::string(2100, '\n') + "description: late", ""},
  };
  int i = 0;
  for (auto& c : cases) {
    fs::path p = d / ("f" + std::to_string(i++) + ".md");
    put(p, c.text);
    EXPECT_EQ(_first_desc(p.string()), c.want) << c.name;
  }
  EXPECT_EQ(_first_desc((d / "missing.md").string()), "");
  // A folder given as the file yields an empty description too, not an exception.
  EXPECT_EQ(_first_desc(d.string()), "");
}

TEST_F(Commands, ListMergesBuiltins) {
  put(home_claude() / "skills" / "review" / "SKILL.md", "---\ndescription: My review\n---\n");
  put(work_claude() / "commands" / "zzz.md", "last");
  json list = list_commands();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 15u);  // 14 built-ins, one replaced, plus zzz
  std::vector<std::string> names;
  int reviews = 0;
  for (auto& e : list) {
    names.push_back(e["name"]);
    if (e["name"] == "review") {
      ++reviews;
      EXPECT_EQ(e["desc"], "My review");
      EXPECT_EQ(e["builtin"], false);
    }
    if (e["name"] == "compact") {
      // A built-in's argument hint follows its description in brackets, after two spaces.
      EXPECT_EQ(e["desc"], "대화 요약·압축  [요약 지침 (선택)]");
      EXPECT_EQ(e["builtin"], true);
    }
  }
  EXPECT_EQ(reviews, 1);
  // The order holds across the merged list, built-ins and files together, compared as std::string
  // does.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "clear");
  EXPECT_EQ(names.back(), "zzz");
  // Built-ins are offered, never expanded.
  EXPECT_EQ(_expand_slash("/compact now"), "/compact now");
}
