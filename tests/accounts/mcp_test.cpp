// MCP servers from the CLI's own files: the three sources and their order, transport and
// credential, token edits that keep the rest of the file, and removal through the stand-in CLI.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "accounts/mcp.h"
#include "accounts/vault.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::put;

class Mcp : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("FAKE_CLAUDE_MCP_REMOVE_RC");
    set_claude_bin(saved_bin);
  }
  fs::path claude_json() const { return env.home() / ".claude.json"; }
  fs::path project_json() const { return env.work() / ".mcp.json"; }
  static ojson read(const fs::path& p) { return ojson::parse(test::slurp(p)); }
  std::string log_path() const { return (env.root() / "claude.log").string(); }

  test::TestEnv env;
  std::string saved_bin = CLAUDE_BIN();
};

TEST(McpTransport, Table) {
  struct {
    const char* def;
    const char* transport;
  } cases[] = {
      {R"("not an object")", "stdio"},
      {R"({"command": "npx", "args": ["x"]})", "stdio"},
      {R"({"type": "sse", "url": "http://x"})", "sse"},
      {R"({"transport": "http"})", "http"},
      {R"({"url": "https://mcp.example/mcp"})", "http"},
      {R"({"type": "", "transport": "ws"})", "ws"},
      {R"({"url": ""})", "stdio"},
  };
  for (auto& c : cases) EXPECT_EQ(_mcp_transport(ojson::parse(c.def)), c.transport) << c.def;
}

TEST(McpCred, EnvThenHeaders) {
  struct {
    const char* def;
    const char* cred;  // nullptr: none
  } cases[] = {
      {R"({"env": {"PATH": "/bin", "NOTION_API_KEY": "k1", "A_TOKEN": "k2"}})", "k1"},
      {R"({"env": {"my_token": "t"}})", "t"},
      {R"({"env": {"API_KEY": 5, "PASSWORD_FILE": "p"}})", "p"},
      {R"({"env": {"LANG": "ko"}, "headers": {"Authorization": "Bearer x"}})", "Bearer x"},
      {R"({"headers": {"Accept": "json", "X-Api-Key": "k"}})", "k"},
      {R"({"headers": {"x-auth-token": "t"}})", "t"},
      {R"({"headers": {"Accept": "json"}})", nullptr},
      {R"({"env": {"SECRET": "e"}, "headers": {"Authorization": "h"}})", "e"},
      {R"([1, 2])", nullptr},
  };
  for (auto& c : cases) {
    auto got = _mcp_cred(ojson::parse(c.def));
    if (c.cred) {
      EXPECT_EQ(got.value_or("<none>"), c.cred) << c.def;
    } else {
      EXPECT_FALSE(got.has_value()) << c.def;
    }
  }
}

TEST_F(Mcp, SourcesInOrderFirstNameWins) {
  std::string wd = WORKDIR();
  ojson home = {{"numStartups", 3},
                {"mcpServers", {{"zeta", {{"url", "https://z.example"}}}, {"shared", {{"command", "npx"}}}}},
                {"projects", {{wd, {{"mcpServers", {{"local1", {{"type", "sse"}, {"url", "http://l"}, {"headers", {{"Authorization", "Bearer abcdefghijkl"}}}}},
                                                    {"shared", {{"url", "http://other"}}}}}}}}}};
  put(claude_json(), home.dump(2));
  put(project_json(), R"({"mcpServers": {"shared": {"type": "sse"}, "alpha": {"command": "x", "env": {"FIGMA_TOKEN": "figd_1234567890"}}}})");
  json rows = list_mcp();
  json want = json::array({
      {{"name", "zeta"}, {"scope", "user"}, {"transport", "http"}, {"cred", nullptr}},
      {{"name", "shared"}, {"scope", "user"}, {"transport", "stdio"}, {"cred", nullptr}},
      {{"name", "local1"}, {"scope", "local"}, {"transport", "sse"}, {"cred", "Bearer abcdefghijkl"}},
      {{"name", "alpha"}, {"scope", "project"}, {"transport", "stdio"}, {"cred", "figd_1234567890"}},
  });
  EXPECT_EQ(rows, want);

  json hidden = list_connected(false)["mcp"];
  ASSERT_EQ(hidden.size(), 4u);
  EXPECT_EQ(hidden[2], json({{"name", "local1"}, {"scope", "local"}, {"transport", "sse"}, {"has_cred", true},
                             {"value", ""}, {"masked", "Bear••••kl"}}));
  EXPECT_EQ(hidden[0]["has_cred"], false);
  EXPECT_EQ(hidden[0]["masked"], "");
  EXPECT_EQ(list_connected(true)["mcp"][3]["value"], "figd_1234567890");

  // An unreadable home file takes both of its scopes away; the project's file still counts.
  put(claude_json(), "{not json");
  rows = list_mcp();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "shared");
  EXPECT_EQ(rows[0]["scope"], "project");
  EXPECT_EQ(rows[0]["transport"], "sse");
}

TEST_F(Mcp, AuthKeepsTheRestOfTheFile) {
  std::string wd = WORKDIR();
  const std::string original = R"({
  "zz_first": {"b": 1, "a": [1, 2.5, "한글"]},
  "mcpServers": {
    "web": {"type": "http", "url": "https://w.example/mcp", "headers": {"X-Other": "1"}},
    "local_proc": {"command": "npx", "env": {"OPENAPI_MCP_HEADERS": "{\"X-Trace\": \"on\"}", "DEBUG": "1"}},
    "plain": {"command": "node"}
  },
  "aa_last": true
})";
  put(claude_json(), original);
  EXPECT_EQ(auth_mcp("web", "user", "Bearer already"), json({{"ok", true}, {"transport", "http"}}));
  ojson f = read(claude_json());
  EXPECT_EQ(f["mcpServers"]["web"]["headers"]["Authorization"], "Bearer already");
  EXPECT_EQ(f["mcpServers"]["web"]["headers"]["X-Other"], "1");

  EXPECT_EQ(auth_mcp(" local_proc ", "", " tok123 "), json({{"ok", true}, {"transport", "stdio"}}));
  f = read(claude_json());
  ojson inner = ojson::parse(f["mcpServers"]["local_proc"]["env"]["OPENAPI_MCP_HEADERS"].get<std::string>());
  EXPECT_EQ(inner, ojson({{"X-Trace", "on"}, {"Authorization", "Bearer tok123"}}));
  EXPECT_EQ(f["mcpServers"]["local_proc"]["env"]["DEBUG"], "1");
  EXPECT_FALSE(f["mcpServers"]["local_proc"].contains("headers"));

  // A local process server without env gets one.
  EXPECT_EQ(auth_mcp("plain", "user", "t2")["ok"], true);
  f = read(claude_json());
  EXPECT_EQ(ojson::parse(f["mcpServers"]["plain"]["env"]["OPENAPI_MCP_HEADERS"].get<std::string>()),
            ojson({{"Authorization", "Bearer t2"}}));

  // Everything else stays, in its order.
  std::vector<std::string> keys;
  for (auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zz_first", "mcpServers", "aa_last"}));
  EXPECT_EQ(f["zz_first"], ojson::parse(R"({"b": 1, "a": [1, 2.5, "한글"]})"));
  EXPECT_NE(test::slurp(claude_json()).find("한글"), std::string::npos);
  EXPECT_EQ(f["aa_last"], true);

  EXPECT_EQ(auth_mcp("nobody", "user", "t"), json({{"ok", false}, {"error", "MCP 'nobody'를 찾을 수 없습니다."}}));
  EXPECT_EQ(auth_mcp("", "user", "t"), json({{"ok", false}, {"error", "이름과 토큰이 필요합니다."}}));
  EXPECT_EQ(auth_mcp("web", "user", "  "), json({{"ok", false}, {"error", "이름과 토큰이 필요합니다."}}));
  // The web server lives in the user scope, not in the project's file.
  EXPECT_EQ(auth_mcp("web", "project", "t")["error"], "MCP 'web'를 찾을 수 없습니다.");
  EXPECT_FALSE(fs::exists(project_json()));
}

TEST_F(Mcp, AuthOfProjectAndLocalScopes) {
  std::string wd = WORKDIR();
  put(project_json(), R"({"mcpServers": {"p": {"url": "https://p.example"}}})");
  put(claude_json(), ojson({{"projects", {{wd, {{"mcpServers", {{"l", {{"type", "sse"}}}}}}}}}}).dump());
  EXPECT_EQ(auth_mcp("p", "project", "pt"), json({{"ok", true}, {"transport", "http"}}));
  EXPECT_EQ(read(project_json())["mcpServers"]["p"]["headers"]["Authorization"], "Bearer pt");
  EXPECT_EQ(auth_mcp("l", "local", "lt"), json({{"ok", true}, {"transport", "sse"}}));
  EXPECT_EQ(read(claude_json())["projects"][wd]["mcpServers"]["l"]["headers"]["Authorization"], "Bearer lt");
  // The user scope of the same file has no server "l".
  EXPECT_EQ(auth_mcp("l", "user", "t")["ok"], false);
}

TEST_F(Mcp, AFileGivenATokenIsTheOwnersAlone) {
  std::string wd = WORKDIR();
  put(project_json(), R"({"mcpServers": {"p": {"url": "https://p.example"}}})");
  put(claude_json(), R"({"mcpServers": {"u": {"command": "npx"}}})");
  // Read by the group and others before (0644, 0664), executable by its owner (0744).
  const struct {
    const char* scope;
    const char* name;
    fs::path file;
    int before, after;
  } rows[] = {
      {"project", "p", project_json(), 0664, 0600},
      {"user", "u", claude_json(), 0644, 0600},
      {"user", "u", claude_json(), 0744, 0700},
  };
  for (const auto& r : rows) {
    ::chmod(r.file.c_str(), static_cast<mode_t>(r.before));
    ASSERT_EQ(auth_mcp(r.name, r.scope, "secret")["ok"], true) << r.scope;
    EXPECT_EQ(test::mode_of(r.file), r.after) << r.scope << " from " << std::oct << r.before;
  }
}

TEST_F(Mcp, RemoveTriesTheScopeThenWithout) {
  ::setenv("FAKE_CLAUDE_LOG", log_path().c_str(), 1);
  ::setenv("FAKE_CLAUDE_MCP_REMOVE_RC", "1,0", 1);
  EXPECT_EQ(remove_mcp(" figma ", "user"), json({{"ok", true}}));
  auto log = test::fake_log_lines(log_path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], json({"mcp", "remove", "figma", "-s", "user"}));
  EXPECT_EQ(log[1]["argv"], json({"mcp", "remove", "figma"}));
  EXPECT_EQ(log[0]["cwd"], WORKDIR());

  // Both fail: the last command's error text.
  ::setenv("FAKE_CLAUDE_MCP_REMOVE_RC", "1", 1);
  EXPECT_EQ(remove_mcp("figma", "project"), json({{"ok", false}, {"error", "No MCP server found with name: \"figma\""}}));
  EXPECT_EQ(test::fake_log_lines(log_path()).size(), 4u);

  // An unknown scope goes straight to the plain command.
  ::setenv("FAKE_CLAUDE_MCP_REMOVE_RC", "0", 1);
  EXPECT_EQ(remove_mcp("figma", "everywhere"), json({{"ok", true}}));
  log = test::fake_log_lines(log_path());
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4]["argv"], json({"mcp", "remove", "figma"}));

  EXPECT_EQ(remove_mcp("  ", "user"), json({{"ok", false}, {"error", "이름이 필요합니다."}}));
  // A tool that fails without a word.
  set_claude_bin("/bin/false");
  EXPECT_EQ(remove_mcp("figma", "user"), json({{"ok", false}, {"error", "삭제 실패"}}));
  set_claude_bin((env.root() / "missing" / "claude").string());
  EXPECT_EQ(remove_mcp("figma", "user"), json({{"ok", false}, {"error", "claude 실행 파일을 찾을 수 없습니다."}}));
  EXPECT_EQ(test::fake_log_lines(log_path()).size(), 5u);
}

}  // namespace
}  // namespace quillory
