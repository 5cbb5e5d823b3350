#include <gtest/gtest.h>

#include "util/strings.h"

using namespace quillory;

TEST(Strings, TrimAndCutByCharacters) {
  EXPECT_EQ(trim("  \t 안녕 \n"), "안녕");
  EXPECT_EQ(trim("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(utf8_cut("가나다라", 2), "가나");
  EXPECT_EQ(utf8_tail("가나다라", 2), "다라");
  EXPECT_EQ(utf8_tail("a가", 5), "a가");
  // "업" ends in the byte 0x85, which alone is no white space.
  EXPECT_EQ(trim("작업 "), "작업");
  EXPECT_EQ(trim("\xc2\x85x\xc2\x85"), "x");
  // The same set as Python's str.isspace: U+1680, U+202F and U+205F are white space, U+180E not.
  EXPECT_EQ(trim("\xe1\x9a\x80\xe2\x80\xaf\xe2\x81\x9fx\xe2\x80\xaf"), "x");
  EXPECT_EQ(trim("\xe1\xa0\x8ex"), "\xe1\xa0\x8ex");
  EXPECT_EQ(utf8_length("가a나"), 3u);
  EXPECT_EQ(collapse_ws("  a \n\n b\tc "), "a b c");
}

TEST(Strings, SanitizeDropsInvalidBytes) {
  EXPECT_EQ(utf8_sanitize(std::string("ok\xff\xfe가")), "ok가");
  EXPECT_EQ(utf8_sanitize(std::string("\xc0\xaf")), "");  // overlong slash
}

TEST(Strings, ParseInt) {
  EXPECT_EQ(parse_int(" 3 "), 3);
  EXPECT_EQ(parse_int("-5"), -5);
  EXPECT_FALSE(parse_int("abc"));
  EXPECT_FALSE(parse_int("3.5"));
  EXPECT_FALSE(parse_int(""));
  EXPECT_EQ(parse_int("1_000"), 1000);
  EXPECT_FALSE(parse_int("1__0"));
  EXPECT_FALSE(parse_int("_1"));
  EXPECT_FALSE(parse_int("1_"));
}
