#include "accounts/password.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char kTokenMarker[] = "$argon2id$";

// Fuzzing builds hash with the smallest limits, so that a dialogue that
// registers costs microseconds; every other build uses the interactive ones.
#ifdef ZANDORIK_CHEAP_HASH
const unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_MIN;
const std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_MIN;
#else
const unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
const std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
#endif

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("zandorik: cannot initialise libsodium\n", stderr);
      std::exit(1);
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

bool is_password_token(const std::string& stored) { return stored.rfind(kTokenMarker, 0) == 0; }

std::string hash_password(const std::string& typed) {
  ensure_sodium();
  char token[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(token, typed.data(), typed.size(), kOpsLimit, kMemLimit) != 0) {
    std::fputs("zandorik: could not hash the password: out of memory\n", stderr);
    return std::string();
  }
  return token;
}

bool password_matches(const std::string& typed, const std::string& stored) {
  ensure_sodium();
  if (is_password_token(stored)) {
    return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
  }
  return typed.size() == stored.size() && sodium_memcmp(typed.data(), stored.data(), typed.size()) == 0;
}
