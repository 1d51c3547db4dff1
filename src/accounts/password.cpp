#include "accounts/password.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "os/memory.h"
#include "os/warn.h"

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
      warn("cannot initialise libsodium");
      std::exit(1);
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

bool is_password_token(std::string_view stored) { return stored.substr(0, sizeof kTokenMarker - 1) == kTokenMarker; }

bool is_password_token(const PasswordText& stored) { return stored.starts_with(kTokenMarker); }

std::string hash_password(std::string_view typed) {
  ensure_sodium();
  char token[crypto_pwhash_STRBYTES];
  // Hashing fails only when its memory cannot be had.
  if (crypto_pwhash_str(token, typed.data(), typed.size(), kOpsLimit, kMemLimit) != 0) throw std::bad_alloc();
  return token;
}

namespace {

// A token as libsodium writes it: "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>",
// salt and hash in base64 without padding.
struct Argon2idToken {
  unsigned long long ops = 0, mem_kib = 0;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char hash[64];
  std::size_t hash_size = 0;
};

bool decode(std::string_view stored, Argon2idToken& token) {
  char text[crypto_pwhash_STRBYTES];
  if (stored.size() >= sizeof text) return false;
  stored.copy(text, stored.size());
  text[stored.size()] = '\0';
  unsigned version = 0, lanes = 0;
  int at = 0;
  if (std::sscanf(text, "$argon2id$v=%u$m=%llu,t=%llu,p=%u$%n", &version, &token.mem_kib, &token.ops, &lanes, &at) !=
          4 ||
      at == 0 || version != 19 || lanes != 1)
    return false;
  const char* salt = text + at;
  const char* dollar = std::strchr(salt, '$');
  if (dollar == nullptr) return false;
  std::size_t salt_size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(token.salt, sizeof token.salt, salt, static_cast<std::size_t>(dollar - salt), nullptr,
                        &salt_size, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      salt_size != sizeof token.salt || end != dollar)
    return false;
  const char* hash = dollar + 1;
  if (sodium_base642bin(token.hash, sizeof token.hash, hash, std::strlen(hash), nullptr, &token.hash_size, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      *end != '\0' || token.hash_size < crypto_pwhash_BYTES_MIN)
    return false;
  return token.ops >= crypto_pwhash_OPSLIMIT_MIN && token.mem_kib * 1024 >= crypto_pwhash_MEMLIMIT_MIN;
}

}  // namespace

bool password_matches(std::string_view typed, std::string_view stored) {
  ensure_sodium();
  if (!is_password_token(stored)) {
    return typed.size() == stored.size() && sodium_memcmp(typed.data(), stored.data(), typed.size()) == 0;
  }
  // libsodium's own check fails alike, errno and all, for a wrong password
  // and for memory it could not have. The hash is made again here instead,
  // which fails only for memory, so that a right password is never taken
  // for a wrong one.
  Argon2idToken token;
  if (!decode(stored, token)) {
    char text[crypto_pwhash_STRBYTES] = {};
    stored.substr(0, sizeof text - 1).copy(text, sizeof text - 1);
    return crypto_pwhash_str_verify(text, typed.data(), typed.size()) == 0;
  }
  unsigned char made[sizeof token.hash];
  if (crypto_pwhash(made, token.hash_size, typed.data(), typed.size(), token.salt, token.ops, token.mem_kib * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::bad_alloc();
  bool same = sodium_memcmp(made, token.hash, token.hash_size) == 0;
  sodium_memzero(made, sizeof made);
  return same;
}

bool password_matches(std::string_view typed, const PasswordText& stored) {
  return password_matches(typed, stored.spelled().view());
}

std::size_t hashing_threads(std::size_t cores, std::uint64_t available, std::size_t per_hash) {
  // A quarter, so that a few programs started together on one older file
  // still leave the machine room, each thread's stack and the rest included.
  const std::uint64_t fit = per_hash == 0 ? cores : available / 4 / per_hash;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cores, fit)));
}

std::size_t hashing_threads_allowed(const char* setting) {
  if (setting == nullptr || *setting < '0' || *setting > '9') return SIZE_MAX;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(setting, &end, 10);
  if (*end != '\0' || errno != 0 || value == 0 || value > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(value);
}

void hash_passwords(const std::vector<std::string_view>& clear, std::vector<std::string>& tokens, const char* what,
                    const ProgressReport& progress) {
  ensure_sodium();
  if (progress) progress(what, 0, clear.size());
  tokens.assign(clear.size(), std::string());
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;
  std::mutex mutex;
  std::condition_variable finished;
  auto work = [&] {
    for (std::size_t i; (i = next++) < clear.size();) {
      try {
        tokens[i] = hash_password(clear[i]);
      } catch (const std::bad_alloc&) {
        // Left clear: it still logs in, and is hashed at a later start.
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (++done == clear.size()) finished.notify_one();
    }
  };
  std::vector<std::thread> workers;
  const std::size_t threads =
      std::min(hashing_threads(std::thread::hardware_concurrency(), memory_available(), kMemLimit),
               hashing_threads_allowed(std::getenv("ZANDORIK_HASH_THREADS")));
  for (std::size_t n = 0; n < std::min(threads, clear.size()); ++n) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers.empty()) work();
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return done == clear.size(); })) {
      std::size_t so_far = done;
      lock.unlock();
      if (progress) progress(what, so_far, clear.size());
      lock.lock();
    }
  }
  for (std::thread& worker : workers) worker.join();
  if (progress) progress(what, clear.size(), clear.size());
}
