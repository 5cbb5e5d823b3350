// Connected assets, card approvals and the lock switch through the real server: stored values
// reach only a local caller, keys are typed in only locally, path pieces are URL-decoded.
#include <gtest/gtest.h>

#include "accounts/vault.h"
#include "core/settings.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::Reply;
using test::Server;

class ConnectedRoutes : public ::testing::Test {
 protected:
  // A remote caller that has logged in with the access password.
  httplib::Headers remote_logged_in() {
    const std::string pw = "long-enough-password";
    settings_update([&](json& r) { r["access_password"] = _hash_pw(pw); });
    test::serve_remote_host();
    Reply r = srv.post("/api/login", {{"password", pw}}, test::remote());
    EXPECT_EQ(r.data(), json({{"ok", true}}));
    std::string c = r.header("Set-Cookie");
    return test::remote({{"Cookie", c.substr(0, c.find(';'))}});
  }

  test::TestEnv env;
  Server srv;
};

TEST_F(ConnectedRoutes, ValuesOnlyForTheLocalCaller) {
  Reply added = srv.post("/api/connected/key", {{"name", "GEMINI_API_KEY"}, {"provider", "Google"}, {"value", "AIza-local-secret"}});
  EXPECT_EQ(added.status, 200);
  std::string id = added.data()["id"];
  test::put(env.home() / ".claude.json", R"({"mcpServers": {"notion": {"url": "https://n.example", "headers": {"Authorization": "Bearer ntn_secret_value"}}}})");

  json local = srv.get("/api/connected").data();
  EXPECT_EQ(local["reveal"], true);
  EXPECT_EQ(local["keys"][0]["value"], "AIza-local-secret");
  EXPECT_EQ(local["keys"][0]["src"], "manual");
  EXPECT_EQ(local["mcp"][0]["value"], "Bearer ntn_secret_value");

  auto remote = remote_logged_in();
  Reply r = srv.get("/api/connected", remote);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["reveal"], false);
  EXPECT_EQ(r.data()["keys"][0]["masked"], "AIza••••et");
  EXPECT_EQ(r.body.find("local-secret"), std::string::npos);
  EXPECT_EQ(r.body.find("ntn_secret"), std::string::npos);

  // Typing a key in is for this computer only; the rest works remotely too.
  Reply refused = srv.post("/api/connected/key", {{"name", "X"}, {"value", "remote-value-1"}}, remote);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.data(), json({{"error", "local only"}}));
  EXPECT_EQ(_vault_load().size(), 1u);
  EXPECT_EQ(srv.post("/api/connected/key/" + id + "/delete", json::object(), remote).data(), json({{"ok", true}}));
  EXPECT_EQ(_vault_load().size(), 0u);
}

TEST_F(ConnectedRoutes, KeysImportsAndServers) {
  EXPECT_EQ(srv.post("/api/connected/key", json::object()).data(), json({{"ok", false}, {"error", "이름과 키 값이 필요합니다."}}));
  EXPECT_EQ(srv.post("/api/connected/key/no%20such/delete", json::object()).data(),
            json({{"ok", false}, {"error", "해당 키가 없습니다."}}));

  test::put(env.work() / ".secrets" / "slack.token", "xoxb");
  json scan = srv.get("/api/connected/scan").data();
  bool listed = false;
  for (auto& row : scan)
    if (row["name"] == "slack.token") listed = row["held"] == false && row["kind"] == "file" && !row.contains("value");
  EXPECT_TRUE(listed) << scan.dump();
  json imported = srv.post("/api/connected/import", json::object()).data();
  EXPECT_EQ(imported["ok"], true);
  EXPECT_NE(imported["added"].dump().find("slack.token"), std::string::npos);
  EXPECT_EQ(srv.post("/api/connected/import", json::object()).data()["count"], 0);

  // A server name with a blank arrives decoded; the token edit takes the body's fields.
  test::put(env.work() / ".mcp.json", R"({"mcpServers": {"my server": {"command": "npx"}}})");
  EXPECT_EQ(srv.post("/api/connected/mcp/auth", {{"name", "my server"}, {"scope", "project"}, {"token", "abc"}}).data(),
            json({{"ok", true}, {"transport", "stdio"}}));
  EXPECT_EQ(srv.post("/api/connected/mcp/auth", json::object()).data()["error"], "이름과 토큰이 필요합니다.");
  ::setenv("FAKE_CLAUDE_LOG", (env.root() / "claude.log").c_str(), 1);
  EXPECT_EQ(srv.post("/api/connected/mcp/my%20server/delete", {{"scope", "project"}}).data(), json({{"ok", true}}));
  auto log = test::fake_log_lines((env.root() / "claude.log").string());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({"mcp", "remove", "my server", "-s", "project"}));
}

TEST_F(ConnectedRoutes, ApprovalsAndLockSwitch) {
  for (const char* path : {"/api/cards/x/apply-vault", "/api/cards/424242/apply-vault", "/api/cards/x/apply-fs"}) {
    Reply r = srv.post(path, json::object());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.data(), json({{"ok", false}, {"results", {"카드를 찾을 수 없습니다."}}})) << path;
  }
  long long id = env.add_card({{"status", "review"}, {"result", "@@ZEM_VAULT@@\nK | value-of-key\n@@END_VAULT@@"}});
  EXPECT_EQ(srv.post("/api/cards/" + std::to_string(id) + "/apply-vault", json::object()).data(),
            json({{"ok", true}, {"results", {"저장 ✓ K"}}}));
  // A failed file operation still answers 200.
  long long fs_card = env.add_card({{"status", "review"}, {"result", "@@ZEM_APPLY@@ rm ~/nothing-here @@END_APPLY@@"}});
  Reply applied = srv.post("/api/cards/" + std::to_string(fs_card) + "/apply-fs", json::object());
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.data()["ok"], false);

  EXPECT_EQ(srv.post("/api/filelock", {{"on", false}}).data(), json({{"ok", true}, {"on", false}}));
  EXPECT_EQ(srv.get("/api/config").data()["filelock"], false);
  EXPECT_TRUE(fs::exists(env.data() / "locks_off"));
  EXPECT_EQ(srv.post("/api/filelock", {{"on", true}}).data(), json({{"ok", true}, {"on", true}}));
  EXPECT_EQ(srv.get("/api/config").data()["filelock"], true);
  // A missing "on" switches locking off.
  EXPECT_EQ(srv.post("/api/filelock", json::object()).data()["on"], false);
}

}  // namespace
}  // namespace quillory
