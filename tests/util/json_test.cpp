// Reading JSON from outside: nesting is bounded before anything is built.
#include <gtest/gtest.h>

#include "util/json.h"

namespace quillory {
namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, DepthIsCountedOutsideStrings) {
  struct Case {
    std::string name, text;
    int limit;
    bool within;
  } cases[] = {
      {"flat", R"({"a": 1, "b": [1, 2]})", 2, true},
      {"one too deep", R"({"a": [[1]]})", 2, false},
      {"siblings do not add up", "[[],[],[],[]]", 2, true},
      {"brackets in strings", R"(["[[[[{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash ends before the quote", R"(["\\", [[1]]])", 2, false},
      {"stray closers buy no room", "]]]]" + arrays(3), 2, false},
      {"exactly the limit", arrays(512), JSON_MAX_DEPTH, true},
      {"one past the limit", arrays(513), JSON_MAX_DEPTH, false},
      {"unclosed", std::string(600, '{'), JSON_MAX_DEPTH, false},
      {"empty", "", 1, true},
  };
  for (auto& c : cases) EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.name;
}

TEST(JsonNesting, ParseTreatsDeepTextAsInvalid) {
  EXPECT_EQ(parse_json_or(arrays(512), json()).size(), 1u);
  EXPECT_EQ(parse_json_or(arrays(513), json("fallback")), json("fallback"));
  // Deep enough to overflow the stack if anything recursed over it.
  std::string deep = "{\"x\": " + arrays(300000) + "}";
  EXPECT_EQ(parse_json_or(deep), json::object());
  // The CLI's event lines go through the same reader.
  EXPECT_EQ(parse_json_or(R"({"type": "result", "result": "[[["})", json())["result"], "[[[");
}

TEST(JsonFields, TextAndStrReadersDifferOnNonText) {
  json o = {{"s", "a"}, {"n", 5}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"l", json::array()}};
  struct Case {
    const char* key;
    std::string text, str;
  } cases[] = {
      {"s", "a", "a"}, {"n", "", "5"}, {"f", "", "1.5"}, {"b", "", "True"},
      {"z", "", ""},   {"l", "", ""},  {"missing", "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json_text(o, c.key), c.text) << c.key;
    EXPECT_EQ(json_str(o, c.key), c.str) << c.key;
  }
  EXPECT_EQ(json_text(json::array({"s"}), "s"), "");
  EXPECT_EQ(json_text(json("s"), "s"), "");
}

}  // namespace
}  // namespace quillory
