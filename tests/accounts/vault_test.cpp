// The key vault on a real data folder: masking, provider guesses, adds and deletes under one
// lock, the scan of the environment and of `.secrets` folders, imports and the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "accounts/vault.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::put;

class Vault : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : set_vars) ::unsetenv(n.c_str());
  }
  void setenv_for_test(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_vars.push_back(name);
  }
  static json stored() { return parse_json_or(test::slurp(VAULT_PATH()), json("<unreadable>")); }
  static json candidate(const json& list, const std::string& name) {
    for (auto& c : list)
      if (c["name"] == name) return c;
    return nullptr;
  }

  test::TestEnv env;
  std::vector<std::string> set_vars;
};

TEST(VaultMask, Lengths) {
  struct {
    json value;
    const char* masked;
  } cases[] = {
      {"", "••••"},
      {"12345678", "••••"},
      {"123456789", "1234••••89"},
      {"abcdefghijklmnopqrst", "abcd••••st"},
      {"가나다라마바사아자차", "가나다라••••자차"},
      {1234567890123, "••••"},
      {nullptr, "••••"},
  };
  for (auto& c : cases) EXPECT_EQ(_mask_secret(c.value), c.masked) << c.value.dump();
}

TEST(VaultProvider, FirstRowOfTheTableWins) {
  struct {
    const char* text;
    const char* provider;
  } cases[] = {
      {"GEMINI_API_KEY", "Google"},   {"firebase-admin.json", "Google"}, {"OPENAI_KEY", "OpenAI"},
      {"my-chatgpt", "OpenAI"},       {"SLACK_BOT_TOKEN", "Slack"},      {"notion", "Notion"},
      {"FIGMA_PAT", "Figma"},         {"GH_TOKEN", "GitHub"},            {"ANTHROPIC_API_KEY", "Anthropic"},
      {"claude_token", "Anthropic"},  {"STRIPE_KEY", ""},                {"", ""},
      // The table's order decides, not where the word stands in the text.
      {"SLACK_GPT_TOKEN", "OpenAI"},  {"github_google", "Google"},
  };
  for (auto& c : cases) EXPECT_EQ(_infer_provider(c.text), c.provider) << c.text;
}

TEST(VaultKeyish, NamesInAnyCase) {
  for (const char* n : {"API_URL", "my_key", "Token", "CLIENT_SECRET", "db_password", "GOOGLE_CREDENTIALS"})
    EXPECT_TRUE(_is_keyish(n)) << n;
  for (const char* n : {"PATH", "HOME", "LANG", "PASSWD", ""}) EXPECT_FALSE(_is_keyish(n)) << n;
}

TEST_F(Vault, UnreadableFilesReadAsEmpty) {
  EXPECT_EQ(_vault_load(), json::array());
  for (const char* text : {"not json", "{\"a\": 1}", "\"text\"", "[[[[["})
  {
    put(VAULT_PATH(), text);
    EXPECT_EQ(_vault_load(), json::array()) << text;
  }
}

TEST_F(Vault, AddUpdatesInPlaceAndKeepsKindsApart) {
  json bad = _vault_add("  ", "Google", "v");
  EXPECT_EQ(bad, json({{"ok", false}, {"error", "이름과 키 값이 필요합니다."}}));
  EXPECT_EQ(_vault_add("N", "", "   ")["error"], "이름과 키 값이 필요합니다.");
  EXPECT_FALSE(fs::exists(VAULT_PATH()));

  json a = _vault_add(" GEMINI_API_KEY ", " Google ", " AIza-first-value ");
  ASSERT_EQ(a["ok"], true);
  std::string id = a["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(test::mode_of(VAULT_PATH()), 0600);
  json items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "GEMINI_API_KEY");
  EXPECT_EQ(items[0]["provider"], "Google");
  EXPECT_EQ(items[0]["value"], "AIza-first-value");
  EXPECT_EQ(items[0]["kind"], "key");
  EXPECT_EQ(items[0]["src"], "manual");
  EXPECT_TRUE(items[0]["added_at"].is_number());
  EXPECT_FALSE(items[0].contains("updated_at"));

  // Same name and kind: the value changes, the id stays, an empty provider keeps the old one.
  json again = _vault_add("GEMINI_API_KEY", "", "AIza-second-value", "key", "chat");
  EXPECT_EQ(again, json({{"ok", true}, {"id", id}}));
  items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["value"], "AIza-second-value");
  EXPECT_EQ(items[0]["provider"], "Google");
  EXPECT_EQ(items[0]["src"], "manual");
  EXPECT_TRUE(items[0]["updated_at"].is_number());
  EXPECT_EQ(test::mode_of(VAULT_PATH()), 0600);

  // A file item of the same name is another item.
  json file = _vault_add("GEMINI_API_KEY", "", "/keys/gemini", "file", "file");
  EXPECT_NE(file["id"], id);
  items = stored();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["kind"], "file");
  EXPECT_EQ(items[0]["value"], "AIza-second-value");

  EXPECT_EQ(_vault_delete("000000000000"), json({{"ok", false}, {"error", "해당 키가 없습니다."}}));
  EXPECT_EQ(_vault_delete(id), json({{"ok", true}}));
  items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "file");
  EXPECT_EQ(_vault_delete(id)["ok"], false);
}

TEST_F(Vault, ConcurrentAddsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) _vault_add("KEY_" + std::to_string(t) + "_" + std::to_string(i), "", "value-long-enough");
    });
  for (auto& th : threads) th.join();
  json items = stored();
  EXPECT_EQ(items.size(), 40u);
  std::set<std::string> ids;
  for (auto& it : items) ids.insert(it["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 40u);
}

TEST_F(Vault, EnvironmentCandidates) {
  setenv_for_test("QV_TEST_API_KEY", "abcdefghijkl");     // 12 characters: taken
  setenv_for_test("QV_TEST_GH_TOKEN", "abcdefghijk");     // 11: left out
  setenv_for_test("QV_TEST_SECRET", "abcdef ghijklmnop");  // a space: left out
  setenv_for_test("QV_TEST_PLAIN", "abcdefghijklmnop");    // not key-like
  setenv_for_test("VSCODE_QV_TOKEN", "abcdefghijklmnop");  // the editor's own
  setenv_for_test("QV_TEST_GEMINI_KEY", "가나다라마바사아자차카타");  // 12 characters, more bytes
  json found = scan_secrets();
  json c = candidate(found, "QV_TEST_API_KEY");
  EXPECT_EQ(c, json({{"name", "QV_TEST_API_KEY"}, {"provider", ""}, {"kind", "key"}, {"value", "abcdefghijkl"}, {"src", "env"}}));
  EXPECT_EQ(candidate(found, "QV_TEST_GEMINI_KEY")["provider"], "Google");
  for (const char* n : {"QV_TEST_GH_TOKEN", "QV_TEST_SECRET", "QV_TEST_PLAIN", "VSCODE_QV_TOKEN"})
    EXPECT_TRUE(candidate(found, n).is_null()) << n;
}

TEST_F(Vault, SecretsFoldersInNameOrder) {
  fs::path w = env.work();
  put(w / ".secrets" / "b_openai.txt", "k");
  put(w / ".secrets" / "a_gemini", "k");
  put(w / ".secrets" / ".hidden", "k");
  fs::create_directories(w / ".secrets" / "folder");
  put(env.root() / "elsewhere" / "real_slack.key", "k");
  fs::create_symlink(env.root() / "elsewhere" / "real_slack.key", w / ".secrets" / "c_link");
  put(w / "projects" / "p2" / ".secrets" / "z2", "k");
  put(w / "projects" / "p1" / ".secrets" / "z1", "k");
  fs::create_directories(w / "projects" / "p3");
  put(w / "projects" / "p4" / ".secrets", "a file, not a folder");

  std::vector<std::string> want_dirs = {(w / ".secrets").string(), (w / "projects/p1/.secrets").string(),
                                        (w / "projects/p2/.secrets").string()};
  EXPECT_EQ(_secrets_dirs(), want_dirs);

  std::vector<std::string> names;
  for (auto& c : scan_secrets())
    if (c["src"] == "file") names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a_gemini", "b_openai.txt", "c_link", "z1", "z2"}));
  json link = candidate(scan_secrets(), "c_link");
  EXPECT_EQ(link["kind"], "file");
  EXPECT_EQ(link["value"], real_path(env.root() / "elsewhere" / "real_slack.key")->string());
  EXPECT_EQ(candidate(scan_secrets(), "b_openai.txt")["provider"], "OpenAI");
}

TEST_F(Vault, ImportingTwiceAddsNothing) {
  setenv_for_test("QV_IMPORT_TOKEN", "tok-0123456789");
  setenv_for_test("QV_HELD_API_KEY", "held-0123456789");
  put(env.work() / ".secrets" / "figma.pat", "k");
  _vault_add("QV_HELD_API_KEY", "", "typed-by-hand");

  json first = import_secrets();
  EXPECT_EQ(first["ok"], true);
  std::vector<std::string> added = first["added"];
  EXPECT_NE(std::find(added.begin(), added.end(), "QV_IMPORT_TOKEN"), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), "figma.pat"), added.end());
  // A key the vault holds by name is not imported again, whatever its value.
  EXPECT_EQ(std::find(added.begin(), added.end(), "QV_HELD_API_KEY"), added.end());
  EXPECT_EQ(first["count"], added.size());
  json items = stored();
  json figma = candidate(items, "figma.pat");
  EXPECT_EQ(figma["kind"], "file");
  EXPECT_EQ(figma["src"], "file");
  EXPECT_EQ(figma["provider"], "Figma");
  EXPECT_EQ(candidate(items, "QV_HELD_API_KEY")["value"], "typed-by-hand");
  EXPECT_EQ(candidate(items, "QV_IMPORT_TOKEN")["src"], "env");

  auto before = test::slurp(VAULT_PATH());
  EXPECT_EQ(import_secrets(), json({{"ok", true}, {"added", json::array()}, {"count", 0}}));
  EXPECT_EQ(test::slurp(VAULT_PATH()), before);

  // The preview tells which candidates an import would skip, and never shows a value.
  json preview = preview_import();
  json row = candidate(preview, "QV_IMPORT_TOKEN");
  EXPECT_EQ(row, json({{"name", "QV_IMPORT_TOKEN"}, {"provider", ""}, {"kind", "key"}, {"src", "env"},
                       {"masked", "tok-••••89"}, {"held", true}}));
  EXPECT_EQ(preview.dump().find("tok-0123456789"), std::string::npos);
}

TEST_F(Vault, ListingShowsValuesOnlyWhenRevealed) {
  put(VAULT_PATH(), R"([{"id": "aaaaaaaaaaaa", "name": "OLD", "value": "old-style-secret-1", "updated_at": 5},
                       {"id": "bbbbbbbbbbbb", "name": "NEW", "provider": "OpenAI", "value": "short", "kind": "key",
                        "src": "chat", "added_at": 7}, "not an item"])");
  json hidden = list_connected(false);
  EXPECT_EQ(hidden["reveal"], false);
  ASSERT_EQ(hidden["keys"].size(), 2u);
  EXPECT_EQ(hidden["keys"][0], json({{"id", "aaaaaaaaaaaa"}, {"name", "OLD"}, {"provider", ""}, {"kind", "key"},
                                     {"src", ""}, {"value", ""}, {"masked", "old-••••-1"}, {"added_at", 5}}));
  EXPECT_EQ(hidden["keys"][1]["masked"], "••••");
  EXPECT_EQ(hidden["keys"][1]["added_at"], 7);
  EXPECT_EQ(hidden.dump().find("old-style-secret-1"), std::string::npos);
  EXPECT_EQ(hidden["mcp"], json::array());

  json shown = list_connected(true);
  EXPECT_EQ(shown["reveal"], true);
  EXPECT_EQ(shown["keys"][0]["value"], "old-style-secret-1");
  EXPECT_EQ(shown["keys"][1]["value"], "short");
}

}  // namespace
}  // namespace quillory
