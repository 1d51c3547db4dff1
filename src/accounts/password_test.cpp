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
      // Two characters short, the hash's 43 become 41, a length no base64
      // spells bytes in; one short would at times spell a shorter hash.
      argon2i.substr(0, argon2i.size() - 2),
  };
  for (const std::string& text : near_misses) {
    EXPECT_FALSE(is_password_token(text)) << text;
    EXPECT_TRUE(password_matches(text, text)) << text;
    EXPECT_FALSE(password_matches("pw", text)) << text;
  }
}

// A hand-made token may ask for any memory and any number of passes: an
// Argon2 one past 1 GiB, or past 4 GiB of passes, a bcrypt one past cost 16,
// a SHA-crypt one past 16 million rounds, a yescrypt or scrypt one past 1 GiB
// or 4 GiB of passes, is not tried but refused, and said.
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
      // Ones that libxcrypt, were they tried, would refuse at once.
      "$y$jbT$abcdefgh$oQ48K6IhsGr5mNH21rLuGrwQ7rkBvze/WMflSwEbS5D",   // yescrypt's N of 2^40
      "$gy$jbT$abcdefgh$oQ48K6IhsGr5mNH21rLuGrwQ7rkBvze/WMflSwEbS5D",  // gost-yescrypt's
      "$7$C6........6abcdefgh$5AcnUSRnViQxPlxwzIZ3sz7PMqq97bNz7ENYmc3ui01",  // scrypt's p of 2^27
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

// yescrypt and scrypt carry their costs in the hash as well, N as its log2,
// r and p, in numbers of one or more characters: each is held to 1 GiB of
// memory (128 * r * N) and 4 GiB of passes over it, as Argon2 is, and every
// scheme's bound holds to its edge. Nothing here is tried: a hash refused
// too late would take gigabytes and minutes, so the refusal is asked for
// itself.
TEST(Password, EachSchemeIsTriedUpToItsBoundAndNoFurther) {
  const std::string hash = "$oQ48K6IhsGr5mNH21rLuGrwQ7rkBvze/WMflSwEbS5D";
  const std::string salt = "abcdefgh" + hash;
  const std::string argon2 = "$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  const struct {
    std::string stored;
    bool tried;
  } cases[] = {
      {"$y$j9T$" + salt, true},    // libxcrypt's own, 16 MiB
      {"$y$jFT$" + salt, true},    // N = 2^18, r = 32: 1 GiB
      {"$y$jGT$" + salt, false},   // 2 GiB
      {"$y$jHT$" + salt, false},   // 4 GiB
      {"$y$jIT$" + salt, false},   // 8 GiB
      {"$gy$jFT$" + salt, true},   // gost-yescrypt reads alike
      {"$gy$jGT$" + salt, false},
      {"$y$j7trD$" + salt, true},  // r = 8192 in three characters, N = 2^10: 1 GiB
      {"$y$j7trE$" + salt, false},
      {"$y$jFT/0$" + salt, true},  // 1 GiB, t = 3: four passes
      {"$y$jFT/1$" + salt, false},
      {"$y$jET/4$" + salt, true},  // 512 MiB, t = 7
      {"$y$jET/5$" + salt, false},
      {"$y$jFT.0$" + salt, true},  // 1 GiB, p = 4
      {"$y$jFT.1$" + salt, false},
      {"$y$.FT$" + salt, true},    // scrypt's mixing over 1 GiB
      {"$y$.FT..$" + salt, false},  // and two lanes of it
      {"$y$.DT.0$" + salt, true},  // 256 MiB, p = 4
      {"$y$.DT.1$" + salt, false},
      {"$y$jkCT$" + salt, false},  // N = 2^63
      {"$7$C6..../...." + salt, true},  // scrypt's usual N = 2^14, r = 8, p = 1: 16 MiB
      {"$7$C6...../..." + salt, true},  // p = 64, in two characters: 4 GiB of passes
      {"$7$C6....//..." + salt, false},  // p = 65
      {"$7$C6....cD..." + salt, false},  // p = 1000
      {"$7$I6..../...." + salt, true},  // N = 2^20: 1 GiB
      {"$7$J6..../...." + salt, false},
      {"$7$.zzzzz/...." + salt, false},  // r = 2^30 - 1, N = 1
      {"$2b$16$" + older_hash("$2b$", "pw").substr(7), true},
      {"$2b$17$" + older_hash("$2b$", "pw").substr(7), false},
      {"$6$rounds=16000000$" + older_hash("$6$", "pw").substr(3), true},
      {"$6$rounds=16000001$" + older_hash("$6$", "pw").substr(3), false},
      {"$argon2id$v=19$m=1048576,t=4,p=1" + argon2, true},
      {"$argon2id$v=19$m=1048576,t=5,p=1" + argon2, false},
      {"$argon2i$v=19$m=262144,t=16,p=1" + argon2, true},
      {"$argon2i$v=19$m=262144,t=17,p=1" + argon2, false},
      {"hunter2", true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.stored == "hunter2" || is_password_token(c.stored)) << c.stored;
    EXPECT_EQ(login_may_try(c.stored), c.tried) << c.stored;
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
