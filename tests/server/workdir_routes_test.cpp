// The working-folder and asset routes through the real server: statuses of refusals, the
// set-up's switch as /api/config reports it, and assets read only from allowed folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "accounts/scoped_env.h"
#include "accounts/vault.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {
namespace {

using test::put;
using test::Reply;
using test::Server;

class WorkdirRoutes : public ::testing::Test {
 protected:
  static std::string q(const std::string& s) { return percent_encode(s, "/-._~"); }
  test::TestEnv env;
  Server srv;
};

TEST_F(WorkdirRoutes, FirstStartChooseCreateAndSetUp) {
  EXPECT_EQ(srv.get("/api/config").data()["configured"], false);
  Reply b = srv.get("/api/browse");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.data()["path"], env.home().string());

  Reply bad = srv.post("/api/mkdir", {{"parent", env.home().string()}, {"name", "../x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.data(), json({{"error", "잘못된 폴더 이름"}}));
  Reply made = srv.post("/api/mkdir", {{"parent", env.home().string()}, {"name", "보고서"}});
  EXPECT_EQ(made.status, 200);
  const std::string dir = (env.home() / "보고서").string();
  EXPECT_EQ(made.data()["path"], dir);
  EXPECT_EQ(srv.get("/api/browse?path=" + q(env.home().string())).data()["dirs"], json({"보고서"}));
  EXPECT_EQ(srv.get("/api/checkclaude?path=" + q(dir)).data(), json({{"has_claude", false}}));

  Reply outside = srv.post("/api/setup", {{"path", env.root().string()}, {"purpose", ""}});
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.data(), json({{"error", "홈 폴더 안의 경로만 가능합니다."}}));
  Reply set = srv.post("/api/setup", {{"path", dir}});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.data(), json({{"ok", true}, {"path", dir}}));
  EXPECT_EQ(srv.get("/api/checkclaude?path=" + q(dir)).data(), json({{"has_claude", true}}));
  json cfg = srv.get("/api/config").data();
  EXPECT_EQ(cfg["configured"], true);
  EXPECT_EQ(cfg["workdir"], dir);
  EXPECT_EQ(cfg["recent_workdirs"], json({dir}));

  EXPECT_EQ(srv.post("/api/workdir/recent/remove", {{"path", dir}}).data(), json({{"ok", true}}));
  EXPECT_EQ(srv.get("/api/config").data()["recent_workdirs"], json::array());
  // Outside the boundary nothing is looked at.
  put(env.root() / "CLAUDE.md", "x");
  EXPECT_EQ(srv.get("/api/checkclaude?path=" + q(env.root().string())).data(), json({{"has_claude", false}}));
}

TEST_F(WorkdirRoutes, TidyAndImport) {
  fs::path wd = env.work();
  put(wd / "agents" / "a.md", "a");
  put(wd / "skills" / "s" / "SKILL.md", "s");
  put(wd / ".env", "NEW_KEY=value-1\nOTHER=value-2\n");
  json scan = srv.get("/api/workdir/scan").data();
  EXPECT_EQ(scan["env"]["keys"], json({"NEW_KEY", "OTHER"}));
  EXPECT_EQ(scan["agents"], json({"agents/a.md"}));

  // Flags are taken as booleans, absent ones as true.
  EXPECT_EQ(srv.post("/api/workdir/organize", {{"agents", 0}}).data(),
            json::parse(R"({"agents":[],"skills":["s"],"skipped":[]})"));
  EXPECT_EQ(srv.post("/api/workdir/organize", json::object()).data(),
            json::parse(R"({"agents":["a.md"],"skills":[],"skipped":[]})"));
  Reply imp = srv.post("/api/workdir/import-env", {{"keys", {"OTHER"}}});
  EXPECT_EQ(imp.data(), json({{"added", {"OTHER"}}}));
  EXPECT_EQ(imp.body.find("value-2"), std::string::npos);
  EXPECT_EQ(srv.post("/api/workdir/import-env", json::object()).data(), json({{"added", json::array()}}));
  EXPECT_EQ(srv.get("/api/workdir/scan").data()["env"]["keys"], json({"NEW_KEY"}));
  EXPECT_EQ(_vault_load().size(), 1u);
}

TEST_F(WorkdirRoutes, AssetsAndCommands) {
  fs::path wd = env.work();
  put(wd / "CLAUDE.md", "# 규칙");
  put(wd / ".claude" / "skills" / "review" / "SKILL.md", "description: 우리 리뷰");
  put(wd / "projects" / "p" / "reports" / "r.md", "no CLAUDE.md");
  put(env.root() / "secret.txt", "secret");

  json a = srv.get("/api/assets?tier=p").data();
  EXPECT_EQ(a["tier"], "global");
  EXPECT_EQ(a["tiers"], json::parse(R"([{"id":"global","label":"전역"}])"));
  EXPECT_EQ(a["cats"][0]["items"][0]["name"], "CLAUDE.md");

  Reply skill = srv.get("/api/asset?path=" + q((wd / ".claude" / "skills" / "review").string()));
  EXPECT_EQ(skill.status, 200);
  EXPECT_EQ(skill.data(), json({{"content", "description: 우리 리뷰"}}));
  for (std::string p : {(env.root() / "secret.txt").string(), (wd / ".." / "secret.txt").string(), std::string()}) {
    Reply r = srv.get("/api/asset?path=" + q(p));
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.data(), json({{"error", "not allowed"}})) << p;
  }

  json cmds = srv.get("/api/commands").data();
  ASSERT_TRUE(cmds.is_array());
  int reviews = 0;
  for (auto& c : cmds)
    if (c["name"] == "review") {
      ++reviews;
      EXPECT_EQ(c, json({{"name", "review"}, {"desc", "우리 리뷰"}, {"builtin", false}}));
    }
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(cmds.size(), 14u);
}

// The file manager and the folder dialog are the system's programs: stand-ins on the search path.
TEST_F(WorkdirRoutes, FileManagerAndFolderDialog) {
  test::ScopedEnv e;
  const fs::path bin = env.root() / "tools", log = env.root() / "tools.log";
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    put(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() + "'\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  };
  auto logged = [&] { return fs::exists(log) ? test::slurp(log) : std::string(); };
  e.set("PATH", bin.string());
  e.set("DISPLAY", ":0");

  // No path is taken from the request: always the working folder.
  tool("xdg-open", "");
  Reply opened = srv.post("/api/open-workdir", {{"path", "/etc"}});
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.data(), json({{"ok", true}}));
  ASSERT_TRUE(test::wait_until([&] { return !logged().empty(); }));
  EXPECT_EQ(logged(), "xdg-open " + WORKDIR() + "\n");
  fs::remove(bin / "xdg-open");
  EXPECT_EQ(srv.post("/api/open-workdir", json::object()).data(), json({{"ok", false}}));

  tool("zenity", "echo '" + env.home().string() + "/고른 폴더/'");
  Reply picked = srv.post("/api/pickfolder", json::object());
  EXPECT_EQ(picked.status, 200);
  EXPECT_EQ(picked.data(), json({{"path", env.home().string() + "/고른 폴더"}}));
  tool("zenity", "exit 1");
  EXPECT_EQ(srv.post("/api/pickfolder", json::object()).data(), json({{"cancelled", true}}));
  fs::remove(bin / "zenity");
  Reply none = srv.post("/api/pickfolder", json::object());
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(json_str(none.data(), "error").find("zenity 또는 kdialog"), std::string::npos) << none.body;
}

}  // namespace
}  // namespace quillory
