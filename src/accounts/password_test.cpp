#include "accounts/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

// Each hash takes 64 MiB: the threads are bounded by the cores and by a
// quarter of the memory available, and there is always one.
TEST(Password, HashingThreadsFitTheCoresAndTheMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::size_t kHash = 64 << 20;
  const struct {
    std::size_t cores;
    std::uint64_t available;
    std::size_t threads;
  } cases[] = {
      {15, 64 * 1024 * kMiB, 15},  // plenty of memory: one a core
      {15, 1024 * kMiB, 4},        // a small machine: 1 GiB free holds 4 in its quarter
      {15, 4 * 64 * kMiB, 1},      // exactly one in the quarter
      {15, 4 * 64 * kMiB - 1, 1},  // not even one: still one
      {15, 0, 1},                  // nothing known of the memory
      {0, 64 * 1024 * kMiB, 1},    // nothing known of the cores
      {1, 64 * 1024 * kMiB, 1},
      {15, 4 * 64 * 7 * kMiB, 7},
      {15, 4 * 64 * 8 * kMiB - 1, 7},
      {15, ~std::uint64_t{0}, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashing_threads(c.cores, c.available, kHash), c.threads)
        << c.cores << " cores, " << c.available / kMiB << " MiB";
  }
}

// The workers are processes forked for the task: every token they hand back
// is whole, verifies, and has its own salt, though the passwords are one.
TEST(Password, TokensMadeAtOnceEachHaveTheirOwnSalt) {
  const std::vector<std::string_view> clear(24, "same");
  std::vector<std::string> tokens;
  std::size_t last = 0;
  hash_passwords(clear, tokens, "hashing", [&](const char*, std::size_t done, std::size_t total) {
    EXPECT_EQ(total, clear.size());
    EXPECT_GE(done, last);
    last = done;
  });
  EXPECT_EQ(last, clear.size()) << "the end was not told";
  ASSERT_EQ(tokens.size(), clear.size());
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  for (const std::string& token : tokens) EXPECT_TRUE(password_matches("same", token)) << token;
}

// ZANDORIK_HASH_WORKERS bounds the workers when it is a whole number from
// 1 up; anything else is no bound of its own.
TEST(Password, TheHashingWorkersSetting) {
  const struct {
    const char* setting;
    std::size_t threads;
  } cases[] = {
      {nullptr, SIZE_MAX},
      {"", SIZE_MAX},
      {"1", 1},
      {"4", 4},
      {"0", SIZE_MAX},
      {"-1", SIZE_MAX},
      {"2x", SIZE_MAX},
      {" 3", SIZE_MAX},
      {"99999999999999999999999", SIZE_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashing_workers_allowed(c.setting), c.threads) << (c.setting != nullptr ? c.setting : "unset");
  }
}

}  // namespace
