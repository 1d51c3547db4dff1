#include "accounts/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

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

// Every older scheme's hash, made here with its own library, is a token that
// verifies its password and no other, and none is taken for Argon2id.
TEST(Password, OlderSchemesVerify) {
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const char* prefix : kOlderSchemes) hashes.emplace_back(prefix, older_hash(prefix, "correct horse"));
  hashes.emplace_back("$6$rounds=", older_hash("$6$", "correct horse", 10000));
  hashes.emplace_back("$5$rounds=", older_hash("$5$", "correct horse", 1000));
  for (const auto& [scheme, hash] : hashes) {
    EXPECT_EQ(hash.rfind(scheme, 0), 0u) << hash;
    EXPECT_TRUE(is_password_token(hash)) << hash;
    EXPECT_FALSE(is_argon2id_token(hash)) << hash;
    EXPECT_TRUE(password_matches("correct horse", hash)) << hash;
    EXPECT_FALSE(password_matches("correct horsE", hash)) << hash;
    EXPECT_FALSE(password_matches("", hash)) << hash;
    EXPECT_FALSE(password_matches(hash, hash)) << hash << " is no clear password";
    // crypt(3) stops at a NUL: the bytes after it must not be dropped.
    EXPECT_FALSE(password_matches(std::string("correct horse\0x", 15), hash)) << hash;
  }
}

// What is almost one of the schemes' forms, and DES's thirteen characters,
// are clear passwords, as they were.
TEST(Password, NearMissesAreClearPasswords) {
  const std::string bcrypt = older_hash("$2b$", "pw");
  const std::string sha512 = older_hash("$6$", "pw");
  const std::string sha256 = older_hash("$5$", "pw");
  const std::string yescrypt = older_hash("$y$", "pw");
  const std::string scrypt = older_hash("$7$", "pw");
  const std::string md5 = older_hash("$1$", "pw");
  const std::string argon2i = older_hash("$argon2i$", "pw");
  const std::string argon2i_body = argon2i.substr(argon2i.find("$", 10));
  const std::string near_misses[] = {
      "$6$",
      "$2b$",
      bcrypt.substr(0, 59),
      bcrypt + "A",
      "$2x$" + bcrypt.substr(4),
      "$2b$03$" + bcrypt.substr(7),
      "$2b$32$" + bcrypt.substr(7),
      bcrypt.substr(0, 20) + "!" + bcrypt.substr(21),
      sha512.substr(0, sha512.size() - 1),
      "$6$rounds=999$" + sha512.substr(3),
      "$6$rounds=01000$" + sha512.substr(3),
      "$6$rounds=1000000000$" + sha512.substr(3),
      "$6$rounds=5000" + sha512.substr(3),
      "$6$" + std::string(17, 'a') + sha512.substr(sha512.rfind('$')),
      "$5$" + sha512.substr(3),
      sha256 + "$",
      "$y$$" + yescrypt.substr(yescrypt.find('$', 3) + 1),
      yescrypt.substr(0, yescrypt.size() - 1),
      "$7$CU..$" + scrypt.substr(scrypt.rfind('$') + 1),
      "$1$" + std::string(9, 'a') + md5.substr(md5.rfind('$')),
      "abJnggxhB/yWI",  // DES
      "_J9..VO1AYyae9NqjsvA",  // BSDi DES
      "$argon2i$v=16$m=32768,t=4,p=1" + argon2i_body,
      "$argon2i$v=19$m=032768,t=4,p=1" + argon2i_body,
      "$argon2i$v=19$m=32768,t=+4,p=1" + argon2i_body,
      "$argon2i$v=19$m=32768,t=4,p=2" + argon2i_body,
      "$argon2i$v=19$m=32768,t=2,p=1" + argon2i_body,
      "$argon2i$v=19$m=32768,t=4,p=1$" + argon2i_body.substr(2),
      argon2i.substr(0, argon2i.size() - 1),
  };
  for (const std::string& text : near_misses) {
    EXPECT_FALSE(is_password_token(text)) << text;
    EXPECT_TRUE(password_matches(text, text)) << text;
    EXPECT_FALSE(password_matches("pw", text)) << text;
  }
}

// A hand-made token may ask for any memory and any number of passes: an
// Argon2 one past 1 GiB, or past 4 GiB of passes, a bcrypt one past cost 16,
// a SHA-crypt one past 16 million rounds, is not tried but refused, and said.
TEST(Password, TokensAskingForTooMuchAreNotTried) {
  const std::string salt_and_hash = "$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  const std::string too_much[] = {
      "$argon2id$v=19$m=4194304,t=2,p=1" + salt_and_hash,
      "$argon2i$v=19$m=4194304,t=3,p=1" + salt_and_hash,
      "$argon2id$v=19$m=65536,t=100000,p=1" + salt_and_hash,
      "$argon2i$v=19$m=1048577,t=3,p=1" + salt_and_hash,
      "$argon2id$v=19$m=4194304,t=2,p=4" + salt_and_hash,  // which libsodium's own check would try
      "$2b$17$" + older_hash("$2b$", "pw").substr(7),
      "$2y$31$" + older_hash("$2y$", "pw").substr(7),
      "$6$rounds=16000001$" + older_hash("$6$", "pw").substr(3),
      "$5$rounds=999999999$" + older_hash("$5$", "pw").substr(3),
  };
  for (const std::string& token : too_much) {
    EXPECT_TRUE(is_password_token(token)) << token;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(password_matches("pw", token)) << token;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zandorik: a stored password hash asks for more memory or time than a login may spend; it is not "
              "tried\n")
        << token;
  }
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
