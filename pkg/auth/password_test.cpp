#include "pkg/auth/password.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::auth {
namespace {

TEST(Password, HashesAreSaltedBcryptOfCostTen) {
  const std::string pw = "correct horse";
  auto a = HashPassword(pw);
  auto b = HashPassword(pw);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    EXPECT_EQ(h.substr(0, 7), "$2b$10$");
    EXPECT_EQ(h.size(), 60u);
    EXPECT_TRUE(CheckPassword(h, pw));
    EXPECT_FALSE(CheckPassword(h, "correct horsE"));
  }
}

TEST(Password, Checks) {
  auto utf8 = HashPassword("\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86");  // three 3-byte characters
  ASSERT_TRUE(utf8);
  EXPECT_TRUE(CheckPassword(*utf8, "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86"));
  // An empty or malformed hash matches nothing, not even an empty password.
  EXPECT_FALSE(CheckPassword("", ""));
  EXPECT_FALSE(CheckPassword("not a hash", "not a hash"));
  // bcrypt reads only 72 bytes: longer passwords and NUL bytes are refused
  // instead of being cut short.
  auto too_long = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "auth: hash password: bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(HashPassword(std::string("ab\0cdefgh", 9)));
  auto max = HashPassword(std::string(72, 'a'));
  ASSERT_TRUE(max);
  EXPECT_FALSE(CheckPassword(*max, std::string(73, 'a')));
}

}  // namespace
}  // namespace quillnest::auth
