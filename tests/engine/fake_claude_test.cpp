// The stand-in CLI keeps the real tool's traps, so the program's command lines and readers
// are tested against them rather than against a forgiving fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/test_env.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

RunResult fake(std::vector<std::string> args, std::map<std::string, std::string> env = {}, const std::string& in = "") {
  ProcessOptions o;
  o.argv = {FAKE_CLAUDE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = std::move(env);
  return run_capture(o, 20, in);
}

std::vector<json> events(const std::string& out) {
  std::vector<json> v;
  for (auto& line : split(out, '\n'))
    if (!trim(line).empty()) v.push_back(json::parse(line));
  return v;
}

const std::vector<std::string> STREAM = {"--output-format", "stream-json", "--verbose"};
std::vector<std::string> with_stream(std::vector<std::string> a) {
  a.insert(a.end(), STREAM.begin(), STREAM.end());
  return a;
}

class FakeClaude : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("IS_SANDBOX", "1", 1); }
  void TearDown() override { ::unsetenv("IS_SANDBOX"); }
  test::TestEnv env;
};

TEST_F(FakeClaude, RefusalsPrintNothingOnStdout) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  std::vector<Case> cases = {
      {"stream-json needs verbose", {"-p", "hi", "--output-format", "stream-json"}, {},
       "Error: When using --print, --output-format=stream-json requires --verbose"},
      {"variadic option swallows the prompt", with_stream({"-p", "--allowedTools", "Read,Grep", "PROMPT"}), {},
       "Error: Input must be provided either through stdin or as a prompt argument when using --print"},
      {"add-dir swallows the prompt", with_stream({"-p", "--add-dir", "/tmp", "PROMPT"}), {},
       "Error: Input must be provided either through stdin or as a prompt argument when using --print"},
      {"prompt that looks like an option", with_stream({"-p", "-x marks"}), {}, "error: unknown option '-x marks'"},
      {"bad resume", with_stream({"-p", "hi", "--resume", "x"}), {},
       "Error: --resume requires a valid session ID or session title when used with --print. Usage: claude -p --resume "
       "<session-id|title>. Provided value \"x\" is not a UUID and does not match any session title."},
      {"unknown agent", with_stream({"-p", "hi", "--agent", "nosuchagent"}), {},
       "--agent 'nosuchagent' not found. Available agents: claude, Explore, general-purpose, Plan, statusline-setup"},
      {"bad agents json", with_stream({"-p", "hi", "--agents", "{\"r\":{\"description\":\"d\"}}"}), {},
       "Error: Invalid --agents configuration: r.prompt: Invalid input: expected string, received undefined"},
      {"bad format", {"-p", "hi", "--output-format", "xml"}, {},
       "error: option '--output-format <format>' argument 'xml' is invalid. Allowed choices are text, json, stream-json."},
      {"partial messages need stream-json", {"-p", "hi", "--output-format", "json", "--include-partial-messages"}, {},
       "Error: --include-partial-messages requires --print and --output-format=stream-json."},
  };
  if (::geteuid() == 0)
    cases.push_back({"root guard", with_stream({"-p", "hi", "--permission-mode", "bypassPermissions"}),
                     {{"IS_SANDBOX", "yes"}},
                     "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = fake(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(trim(r.err), c.err);
  }
}

TEST_F(FakeClaude, StreamShapeAndResume) {
  std::string sc = test::write_scenario(
      env.root(), {{"steps", {{{"text", "a"}}, {{"tool", "Bash"}, {"input", {{"command", "ls"}}}}, {{"text", "b"}}}},
                   {"reply", "끝"}, {"cost", 0.5}, {"resume", {{"reply", "이어짐"}}}});
  RunResult r = fake(with_stream({"-p", "hi", "--allowedTools", "Read,Grep", "--add-dir", "/tmp", "/nonexistent"}),
                     {{"FAKE_CLAUDE_SCENARIO", sc}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto ev = events(r.out);
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0]["type"], "system");
  EXPECT_EQ(ev[0]["subtype"], "init");
  EXPECT_EQ(ev[0]["additional_directories"], json({"/tmp"}));  // a missing folder is dropped
  std::string sid = ev[0]["session_id"];
  int assistants = 0;
  for (auto& e : ev) {
    EXPECT_EQ(e["session_id"], sid);
    EXPECT_FALSE(e.value("uuid", "").empty());
    if (e["type"] == "assistant") {
      ++assistants;
      EXPECT_EQ(e["message"]["content"].size(), 1u);  // one block per event
    }
  }
  EXPECT_EQ(assistants, 4);
  EXPECT_EQ(ev.back()["type"], "result");
  EXPECT_EQ(ev.back()["result"], "끝");
  EXPECT_EQ(ev.back()["total_cost_usd"], 0.5);
  EXPECT_EQ(ev.back()["is_error"], false);

  RunResult again = fake(with_stream({"-p", "답", "--resume", sid}), {{"FAKE_CLAUDE_SCENARIO", sc}});
  ASSERT_EQ(again.code, 0) << again.err;
  auto ev2 = events(again.out);
  EXPECT_EQ(ev2.front()["session_id"], sid);
  EXPECT_EQ(ev2.back()["result"], "이어짐");

  std::string unknown = "0b7e2a4c-1d3f-4a5b-9c8d-7e6f5a4b3c2d";
  RunResult missing = fake(with_stream({"-p", "x", "--resume", unknown}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(trim(missing.err), "No conversation found with session ID: " + unknown);
  auto ev3 = events(missing.out);
  ASSERT_EQ(ev3.size(), 1u);  // no init
  EXPECT_EQ(ev3[0]["subtype"], "error_during_execution");
}

TEST_F(FakeClaude, OutputFormatsLoginAndTurns) {
  RunResult one = fake({"-p", "hi", "--output-format", "json"});
  EXPECT_EQ(one.code, 0);
  json obj = json::parse(one.out);
  EXPECT_EQ(obj["type"], "result");
  EXPECT_EQ(obj["result"], "Done.");
  RunResult arr = fake({"-p", "hi", "--output-format", "json", "--verbose"});
  json all = json::parse(arr.out);
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all.front()["subtype"], "init");
  EXPECT_EQ(all.back()["type"], "result");
  EXPECT_EQ(fake({"-p", "hi"}).out, "Done.");  // (run_capture drops the last line break)
  EXPECT_EQ(fake({"-p"}, {}, "from stdin").code, 0);

  RunResult out = fake(with_stream({"-p", "hi"}), {{"FAKE_CLAUDE_AUTH", "none"}});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "");
  auto ev = events(out.out);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2]["subtype"], "success");
  EXPECT_EQ(ev[2]["is_error"], true);
  EXPECT_EQ(ev[2]["result"], "Not logged in · Please run /login");

  std::string sc = test::write_scenario(
      env.root(), {{"steps", {{{"tool", "Read"}, {"input", json::object()}}, {{"tool", "Read"}, {"input", json::object()}}}},
                   {"reply", "x"}});
  RunResult turns = fake(with_stream({"-p", "hi", "--max-turns", "1"}), {{"FAKE_CLAUDE_SCENARIO", sc}});
  EXPECT_EQ(turns.code, 1);
  json last = events(turns.out).back();
  EXPECT_EQ(last["subtype"], "error_max_turns");
  EXPECT_FALSE(last.contains("result"));
}

TEST_F(FakeClaude, PromptOnStandardInputIsReadWholeAsUtf8) {
  std::string log = (env.root() / "fake.log").string();
  std::string big;
  while (big.size() < 300000) big += "한국어 문장 하나. ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    int code;
    json prompt, source;
  } cases[] = {
      {"stdin, no prompt argument", with_stream({"-p", "--allowedTools", "Read,Grep"}), big, 0, big, "stdin"},
      {"argument", with_stream({"-p", "짧은 요청"}), "", 0, "짧은 요청", "argv"},
      {"blank stdin is no prompt", with_stream({"-p"}), " \n ", 1, nullptr, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    RunResult r = fake(c.args, {{"FAKE_CLAUDE_LOG", log}}, c.in);
    EXPECT_EQ(r.code, c.code) << r.err;
    auto lines = test::fake_log_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["prompt"], c.prompt);
    EXPECT_EQ(lines[0]["prompt_source"], c.source);
  }
}

TEST_F(FakeClaude, OtherCommands) {
  EXPECT_EQ(fake({"--version"}).out, "2.1.353 (Claude Code)");
  RunResult in = fake({"auth", "status"});
  EXPECT_EQ(in.code, 0);
  json st = json::parse(in.out);
  EXPECT_EQ(st["loggedIn"], true);
  EXPECT_EQ(st["subscriptionType"], "max");
  EXPECT_TRUE(contains(in.out, "\n  \"loggedIn\""));  // pretty-printed
  RunResult outj = fake({"auth", "status", "--json"}, {{"FAKE_CLAUDE_AUTH", "none"}});
  EXPECT_EQ(outj.code, 1);
  EXPECT_EQ(json::parse(outj.out)["loggedIn"], false);
  EXPECT_FALSE(json::parse(outj.out).contains("email"));
  EXPECT_EQ(fake({"auth", "status", "--text"}, {{"FAKE_CLAUDE_AUTH", "none"}}).out,
            "Not logged in. Run claude auth login to authenticate.");
  EXPECT_EQ(json::parse(fake({"auth", "status"}, {{"FAKE_CLAUDE_AUTH", "api_key"}}).out)["apiKeySource"],
            "ANTHROPIC_API_KEY");
  // A logout sticks for later calls, and a pasted code logs in again.
  EXPECT_EQ(fake({"auth", "logout"}).code, 0);
  EXPECT_EQ(fake({"auth", "status"}).code, 1);
  RunResult login = fake({"auth", "login", "--claudeai"}, {}, "code-123\n");
  EXPECT_EQ(login.code, 0);
  EXPECT_TRUE(contains(login.out, "https://claude.ai/oauth/authorize?"));
  EXPECT_EQ(fake({"auth", "status"}).code, 0);

  EXPECT_EQ(fake({"mcp", "list"}).out, "No MCP servers configured. Use `claude mcp add` to add a server.");
  std::string mcp = (env.root() / "mcp.json").string();
  EXPECT_EQ(fake({"mcp", "add", "--transport", "http", "-s", "user", "docs", "https://example.com/mcp"},
                 {{"FAKE_CLAUDE_MCP", mcp}})
                .code,
            0);
  EXPECT_EQ(fake({"mcp", "list"}, {{"FAKE_CLAUDE_MCP", mcp}}).out,
            "Checking MCP server health…\n\ndocs: https://example.com/mcp (HTTP) - ✔ Connected");
}

}  // namespace
}  // namespace quillory
