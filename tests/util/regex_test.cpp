#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "util/regex.h"

using namespace quillory;

TEST(Regex, GroupsAndOffsets) {
  Regex re(R"((\w+)=(\d+)?)");
  auto m = re.search("  key=42 rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 2u);
  EXPECT_EQ(m->str(), "key=42");
  EXPECT_EQ(m->str(1), "key");
  EXPECT_EQ(m->str(2), "42");
  auto n = re.search("flag= x");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has(2));
  EXPECT_EQ(n->str(2), "");
  EXPECT_FALSE(re.search("nothing here", 3));
  EXPECT_TRUE(re.full_match("a=1"));
  EXPECT_FALSE(re.full_match("a=1 "));
}

TEST(Regex, IterationAndEmptyMatchesLikePython) {
  // re.sub('x*', '-', 'abxd') == '-a-b--d-'
  EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
  // [m.span() for m in re.finditer('a|(?=b)', 'aab')] == [(0,1), (1,2), (2,2)]
  std::vector<std::pair<size_t, size_t>> spans;
  for (auto& m : Regex("a|(?=b)").find_all("aab")) spans.emplace_back(m.begin(), m.end());
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 2}}));
  // An empty match before a multi-byte character steps over the whole character.
  EXPECT_EQ(Regex("z*").replace("가나", "|"), "|가|나|");
  int seen = 0;
  Regex(R"(\d)").for_each("1 2 3 4", [&](const RegexMatch&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Regex, ReplaceTakesLiteralTextAndCallbacks) {
  Regex re(R"((\d+))");
  EXPECT_EQ(re.replace("a1b22", "$1\\0"), "a$1\\0b$1\\0");
  EXPECT_EQ(re.replace("a1b22", [](const RegexMatch& m) { return "<" + std::string(m.str(1)) + ">"; }), "a<1>b<22>");
  EXPECT_EQ(re.replace("none", "x"), "none");
}

TEST(Regex, UnicodeClassesAndInvalidInput) {
  // Unicode properties: ideographic space is white space, Arabic-Indic digits are digits.
  EXPECT_TRUE(Regex(R"(^a\sb$)").test("a\u3000b"));
  EXPECT_TRUE(Regex(R"(^\d+$)").test("\u0663\u0664"));
  EXPECT_EQ(Regex(R"(\w+)").search("--한글--")->str(), "한글");
  // Invalid bytes never match but do not stop matching around them.
  std::string bad = std::string("ab\xff") + "cd";
  EXPECT_EQ(Regex("[a-z]+").find_all(bad).size(), 2u);
  EXPECT_THROW(Regex("(unclosed"), std::runtime_error);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  static const Regex re(R"(#(\d+))");
  std::vector<std::thread> ts;
  std::vector<size_t> counts(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      std::string s;
      for (int i = 0; i < 500; ++i) s += " #" + std::to_string(i);
      for (int r = 0; r < 20; ++r) counts[t] += re.find_all(s).size();
    });
  for (auto& t : ts) t.join();
  for (size_t c : counts) EXPECT_EQ(c, 500u * 20u);
  Regex moved = Regex("x");
  Regex other(std::move(moved));
  EXPECT_TRUE(other.test("axb"));
}
