#include "util/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace quillory {
namespace {

// Known answers for PBKDF2-HMAC-SHA-256 from RFC 7914, section 11.
TEST(Crypto, Pbkdf2KnownAnswers) {
  EXPECT_EQ(pbkdf2_sha256_hex("passwd", "salt", 1, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(pbkdf2_sha256_hex("Password", "NaCl", 80000, 64),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  // Shorter keys are the prefix of longer ones.
  EXPECT_EQ(pbkdf2_sha256_hex("passwd", "salt", 1, 32), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HexRoundTripAndRejects) {
  std::string bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(to_hex(bytes), "00017f80ff");
  EXPECT_EQ(from_hex("00017f80ff"), bytes);
  EXPECT_EQ(from_hex("00017F80FF"), bytes);
  EXPECT_EQ(from_hex(""), std::string());
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 "}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ct_equal("", ""));
  EXPECT_TRUE(ct_equal("secret", "secret"));
  EXPECT_FALSE(ct_equal("secret", "secreT"));
  EXPECT_FALSE(ct_equal("secret", "secret2"));
  EXPECT_FALSE(ct_equal("", "x"));
}

TEST(Crypto, RandomHexIsFreshLowercase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = random_hex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace quillory
