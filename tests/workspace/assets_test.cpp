// Asset tiers of a fixture working folder: the categories in their order with their scans,
// skills with and without SKILL.md, and which paths an asset may be read from.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"
#include "workspace/assets.h"
#include "workspace/commands.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

using test::put;

// gtest builds a new fixture for each test, so the whole tree is laid out afresh every time. The
// tests pass no folder to the code they call, so that code has to find env's home and work folders
// itself.
class Assets : public ::testing::Test {
 protected:
  test::TestEnv env;
  fs::path wd() const { return env.work(); }
  fs::path global_skills() const { return env.home() / ".claude" / "skills"; }

  // The tests compare whole lists, so a file added here changes their expected values. notes.txt,
  // run.sh and deep/below.md sit in scanned folders to prove that they are left out.
  void SetUp() override {
    put(wd() / "CLAUDE.md", "# 전역 규칙\n본문");
    put(wd() / ".claude" / "agents" / "writer.md", "---\ndescription: \"보고서를 쓴다\"\n---\n");
    put(wd() / ".claude" / "agents" / "analyst.md", "# 분석가");
    put(wd() / ".claude" / "agents" / "notes.txt", "not an agent");
    // z.html at the top and a.html in sub tell the walk apart from a plain sort by path, which
    // would put sub/a.html first.
    put(wd() / "reports" / "z.html", "<h1>z</h1>");
    put(wd() / "reports" / "sub" / "a.html", "<h1>a</h1>");
    put(wd() / "reports" / "a.md", "# 주간 보고");
    put(wd() / "reports" / "sub" / "b.md", "b");
    put(wd() / "memory" / "facts.md", "description: '핵심 사실'");
    put(wd() / "memory" / "deep" / "below.md", "not directly in memory");
    put(wd() / "workflows" / "weekly.md", "## 주간 절차");
    put(wd() / "tools" / "fetch.py", "# 데이터를 받는다\nprint(1)");
    put(wd() / "tools" / "run.sh", "not python");
    put(wd() / "knowledge" / "method.md", "방법론");
    put(wd() / "knowledge" / "topic" / "deep.md", "---\n---\n### 깊은 지식");
    // A skill named like a built-in command, one defined both here and globally, and a
    // skill folder without SKILL.md.
    put(wd() / ".claude" / "skills" / "review" / "SKILL.md", "description: 우리 리뷰");
    put(wd() / ".claude" / "skills" / "shared" / "SKILL.md", "description: 작업 폴더 것");
    fs::create_directories(wd() / ".claude" / "skills" / "bare");
    put(global_skills() / "shared" / "SKILL.md", "description: 전역 것");
    put(global_skills() / "gskill" / "SKILL.md", "# 전역 스킬");
    put(wd() / "projects" / "beta" / "CLAUDE.md", "# 베타");
    put(wd() / "projects" / "beta" / "reports" / "r.md", "베타 보고");
    put(wd() / "projects" / "alpha" / "CLAUDE.md", "# 알파");
    put(wd() / "projects" / "nomd" / "reports" / "x.md", "no CLAUDE.md, no tier");
  }

  static std::vector<std::string> names(const json& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i["name"]);
    return out;
  }
  // Returns a reference into assets, so the caller must keep that json in a variable for as long
  // as it uses the result; with a temporary, the reference would dangle after the statement.
  static const json& cat(const json& assets, const std::string& name) {
    for (auto& c : assets["cats"])
      if (c["cat"] == name) return c["items"];
    // Static, because a reference to it is returned. A string rather than an empty array keeps a
    // missing category from passing as an empty one: names() would visit the string as one element
    // and throw on the "name" lookup.
    static const json none = "<no such category>";
    return none;
  }
};

}  // namespace

TEST_F(Assets, GlobalTierCategoriesInOrder) {
  json a = list_assets();
  EXPECT_EQ(a["tier"], "global");
  // nomd has no CLAUDE.md and so no entry. The match is exact, so an extra key fails too: the base
  // found in list_tiers() must not appear here.
  EXPECT_EQ(a["tiers"], json::parse(R"([{"id":"global","label":"전역"},{"id":"alpha","label":"alpha"},
                                         {"id":"beta","label":"beta"}])"));
  std::vector<std::string> cats;
  for (auto& c : a["cats"]) cats.push_back(c["cat"]);
  EXPECT_EQ(cats, (std::vector<std::string>{"CLAUDE.md", "에이전트", "리포트", "메모리", "워크플로우", "도구", "지식",
                                            "스킬 (작업폴더)", "스킬 (전역)"}));

  EXPECT_EQ(names(cat(a, "에이전트")), (std::vector<std::string>{"analyst.md", "writer.md"}));
  // HTML first, then Markdown; each walk takes a folder's files before its sub-folders.
  EXPECT_EQ(names(cat(a, "리포트")), (std::vector<std::string>{"z.html", "sub/a.html", "a.md", "sub/b.md"}));
  EXPECT_EQ(names(cat(a, "메모리")), std::vector<std::string>{"facts.md"});
  EXPECT_EQ(names(cat(a, "도구")), std::vector<std::string>{"fetch.py"});
  EXPECT_EQ(names(cat(a, "지식")), (std::vector<std::string>{"method.md", "topic/deep.md"}));
  EXPECT_EQ(names(cat(a, "스킬 (작업폴더)")), (std::vector<std::string>{"bare", "review", "shared"}));
  // shared shows up in both skill lists: assets apply no precedence between the two folders,
  // unlike the command index.
  EXPECT_EQ(names(cat(a, "스킬 (전역)")), (std::vector<std::string>{"gskill", "shared"}));

  const json& md = cat(a, "CLAUDE.md")[0];
  EXPECT_EQ(md["path"], (wd() / "CLAUDE.md").string());
  // Bytes, not characters: the text has 10 characters but takes 22 bytes in UTF-8, as each of its
  // six Hangul syllables takes three.
  EXPECT_EQ(md["size"], std::string("# 전역 규칙\n본문").size());
  EXPECT_EQ(md["desc"], "전역 규칙");
  EXPECT_EQ(cat(a, "에이전트")[1]["desc"], "보고서를 쓴다");
  EXPECT_EQ(cat(a, "메모리")[0]["desc"], "핵심 사실");
  EXPECT_EQ(cat(a, "도구")[0]["desc"], "데이터를 받는다");
  EXPECT_EQ(cat(a, "지식")[1]["desc"], "깊은 지식");
  EXPECT_EQ(cat(a, "지식")[1]["path"], (wd() / "knowledge" / "topic" / "deep.md").string());

  // A skill folder without SKILL.md is an asset pointing at its folder, with nothing to describe.
  const json& bare = cat(a, "스킬 (작업폴더)")[0];
  EXPECT_EQ(bare["path"], (wd() / ".claude" / "skills" / "bare").string());
  EXPECT_EQ(bare["desc"], "");
  EXPECT_EQ(bare["size"], 0);
  EXPECT_EQ(cat(a, "스킬 (작업폴더)")[1]["path"], (wd() / ".claude" / "skills" / "review" / "SKILL.md").string());
}

TEST_F(Assets, ProjectTiersAndUnknownTiers) {
  json beta = list_assets("beta");
  EXPECT_EQ(beta["tier"], "beta");
  std::vector<std::string> cats;
  for (auto& c : beta["cats"]) cats.push_back(c["cat"]);
  // No agents and no global skills in a project; its empty skills category is left out.
  EXPECT_EQ(cats, (std::vector<std::string>{"CLAUDE.md", "리포트", "메모리", "워크플로우", "도구", "지식"}));
  EXPECT_EQ(cat(beta, "CLAUDE.md")[0]["path"], (wd() / "projects" / "beta" / "CLAUDE.md").string());
  EXPECT_EQ(names(cat(beta, "리포트")), std::vector<std::string>{"r.md"});

  // An id that is no tier falls back to global instead of failing. nomd exists as a folder but
  // lacks CLAUDE.md, and "../beta" must not be followed as a path.
  for (const char* unknown : {"nomd", "nope", "", "../beta"}) EXPECT_EQ(list_assets(unknown)["tier"], "global") << unknown;
  json tiers = list_tiers();
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[2]["base"], (wd() / "projects" / "beta").string());
}

TEST_F(Assets, CommandsFromTheFixtureFolder) {
  json list = list_commands();
  // Counted so that a skill added beside the built-in of the same name, instead of replacing it,
  // shows up as 2.
  int reviews = 0;
  for (auto& e : list) {
    if (e["name"] == "review") {
      ++reviews;
      EXPECT_EQ(e["builtin"], false);
      EXPECT_EQ(e["desc"], "우리 리뷰");
    }
    EXPECT_NE(e["name"], "bare");  // no SKILL.md: no command
  }
  EXPECT_EQ(reviews, 1);
  auto idx = _command_index();
  EXPECT_EQ(idx["shared"].path, (global_skills() / "shared" / "SKILL.md").string());
  EXPECT_EQ(idx["shared"].desc, "전역 것");
}

TEST_F(Assets, ContentOnlyFromTheAllowedFolders) {
  put(env.root() / "outside.md", "outside");
  // Shares the text prefix .claude/skills with an allowed folder, so a comparison by plain string
  // prefix would accept it; whole path components have to match.
  put(env.home() / ".claude" / "skills-other" / "x.md", "a sibling named like the skills folder");
  put(env.home() / ".claude" / "CLAUDE.md", "the CLI's own, not an asset");
  fs::create_symlink(env.root() / "outside.md", wd() / "link-out.md");
  // The folder itself lies inside and its SKILL.md links out, so the decision must rest on the
  // file finally read, not just on the path asked for.
  fs::create_directories(wd() / ".claude" / "skills" / "leak");
  fs::create_symlink(env.root() / "outside.md", wd() / ".claude" / "skills" / "leak" / "SKILL.md");

  // nullopt stands for a refused path and for a missing file alike; the result does not tell them
  // apart.
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // A skill folder reads as its SKILL.md, ~ stands for env's home, and .. is accepted when the
  // resolved path lands inside: reports/../CLAUDE.md is read, ../outside.md is not.
  std::vector<Case> cases = {
      {(wd() / "memory" / "facts.md").string(), "description: '핵심 사실'"},
      {(wd() / ".claude" / "skills" / "review").string(), "description: 우리 리뷰"},
      {(global_skills() / "gskill").string(), "# 전역 스킬"},
      {"~/.claude/skills/gskill/SKILL.md", "# 전역 스킬"},
      {(wd() / "reports" / ".." / "CLAUDE.md").string(), "# 전역 규칙\n본문"},
      {(wd() / ".." / "outside.md").string(), std::nullopt},
      {(env.root() / "outside.md").string(), std::nullopt},
      {(wd() / "link-out.md").string(), std::nullopt},
      {(wd() / ".claude" / "skills" / "leak").string(), std::nullopt},
      {(env.home() / ".claude" / "skills-other" / "x.md").string(), std::nullopt},
      {(env.home() / ".claude" / "CLAUDE.md").string(), std::nullopt},
      {(wd() / ".claude" / "skills" / "bare").string(), std::nullopt},
      {(wd() / "missing.md").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(asset_content(c.path), c.want) << c.path;
}

TEST_F(Assets, AProjectNamedGlobalDoesNotHideTheWorkingFolder) {
  put(wd() / "projects" / "global" / "CLAUDE.md", "# 이름만 같은 프로젝트");
  json a = list_assets("global");
  EXPECT_EQ(a["tier"], "global");
  EXPECT_EQ(cat(a, "CLAUDE.md")[0]["path"], (wd() / "CLAUDE.md").string());
  // A second proof of the tier: projects have no 에이전트 category, so a project's result would make
  // cat() return its placeholder string and names() throw.
  EXPECT_EQ(names(cat(a, "에이전트")), (std::vector<std::string>{"analyst.md", "writer.md"}));
}
