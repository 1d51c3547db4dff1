#include "accounts/password.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool is_password_token(std::string_view stored) { return stored.substr(0, sizeof kTokenMarker - 1) == kTokenMarker; }

std::string hash_password(std::string_view typed) {
  ensure_sodium();
  char token[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(token, typed.data(), typed.size(), kOpsLimit, kMemLimit) != 0) {
    std::fputs("zandorik: could not hash the password: out of memory\n", stderr);
    return std::string();
  }
  return token;
}

bool password_matches(std::string_view typed, std::string_view stored) {
  ensure_sodium();
  if (is_password_token(stored)) {
    // libsodium reads the token up to its terminator.
    char token[crypto_pwhash_STRBYTES];
    if (stored.size() >= sizeof token) return false;
    stored.copy(token, stored.size());
    token[stored.size()] = '\0';
    return crypto_pwhash_str_verify(token, typed.data(), typed.size()) == 0;
  }
  return typed.size() == stored.size() && sodium_memcmp(typed.data(), stored.data(), typed.size()) == 0;
}
