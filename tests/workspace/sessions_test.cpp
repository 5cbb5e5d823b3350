// Hiding sessions from the session list.
#include "workspace/sessions.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace quillory {
namespace {

using test::hidden_sessions;

TEST(HideSessions, AddsNewIdsSortedAndCountsThem) {
  test::TestEnv env;
  settings_update([](json& r) { r["hidden_sessions"] = {"m", "c"}; });  // an old, unsorted list
  struct Case {
    std::vector<std::string> ids;
    int added;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{}, 0, {"m", "c"}},                      // nothing to do: left as it is
      {{"", "c", "m"}, 0, {"m", "c"}},          // empty and known ids are skipped
      {{"z", "a", "z", ""}, 2, {"a", "c", "m", "z"}},
      {{"세션", "b"}, 2, {"a", "b", "c", "m", "z", "세션"}},
      {{"a"}, 0, {"a", "b", "c", "m", "z", "세션"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    EXPECT_EQ(_hide_sessions(c.ids), c.added);
    EXPECT_EQ(hidden_sessions(), c.after);
  }
  EXPECT_TRUE(hide_session("new-one"));
  EXPECT_FALSE(hide_session("new-one"));
  EXPECT_FALSE(hide_session(""));

  // Saved with the settings file.
  json saved = parse_json_or(read_file(paths().CONFIG_PATH).value_or(""), json::object());
  EXPECT_EQ(saved["hidden_sessions"], json({"a", "b", "c", "m", "new-one", "z", "세션"}));
}

}  // namespace
}  // namespace quillory
