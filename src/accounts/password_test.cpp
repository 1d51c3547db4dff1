#include "accounts/password.h"

#include <gtest/gtest.h>

namespace {

TEST(Password, TokenIsOneArgon2idWordThatVerifies) {
  const std::string token = hash_password("correct horse battery");
  EXPECT_EQ(token.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(token.size(), 97u);
  EXPECT_EQ(token.find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_TRUE(is_password_token(token));
  EXPECT_TRUE(password_matches("correct horse battery", token));
  EXPECT_FALSE(password_matches("correct horse batter", token));
  EXPECT_FALSE(password_matches("Correct horse battery", token));
  EXPECT_NE(hash_password("correct horse battery"), token) << "every token has its own salt";
}

TEST(Password, ClearPasswordsFromOlderFilesCompareExactly) {
  EXPECT_FALSE(is_password_token("hunter2"));
  EXPECT_TRUE(password_matches("hunter2", "hunter2"));
  EXPECT_FALSE(password_matches("hunter", "hunter2"));
  EXPECT_FALSE(password_matches("hunter22", "hunter2"));
  EXPECT_FALSE(password_matches("Hunter2", "hunter2"));
}

TEST(Password, BytesAfterANulCount) {
  const std::string typed("ab\0cd", 5);
  const std::string token = hash_password(typed);
  EXPECT_TRUE(password_matches(typed, token));
  EXPECT_FALSE(password_matches("ab", token));
}

}  // namespace
