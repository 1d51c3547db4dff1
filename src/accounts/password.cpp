#include "accounts/password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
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

std::size_t hashing_workers_allowed(const char* setting) {
  if (setting == nullptr || *setting < '0' || *setting > '9') return SIZE_MAX;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(setting, &end, 10);
  if (*end != '\0' || errno != 0 || value == 0 || value > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(value);
}

namespace {

// How many passwords one set of workers takes: the tokens of a batch sit in
// memory shared with them, so that a million clear passwords do not ask for
// 128 MiB of it at once.
constexpr std::size_t kBatch = 1 << 16;

// The memory a batch's workers share with the caller: the next password to
// take and how many are done, then a slot for each token, whose last byte
// says that the token before it is whole.
class SharedBatch {
 public:
  explicit SharedBatch(std::size_t count) : count_(count), bytes_(kHeader + count * kSlot) {
    void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    memory_ = static_cast<char*>(at);
    next_ = new (memory_) std::atomic<std::size_t>(0);
    done_ = new (memory_ + sizeof(std::atomic<std::size_t>)) std::atomic<std::size_t>(0);
  }
  ~SharedBatch() {
    if (memory_ == nullptr) return;
    sodium_memzero(memory_, bytes_);
    munmap(memory_, bytes_);
  }
  SharedBatch(const SharedBatch&) = delete;
  SharedBatch& operator=(const SharedBatch&) = delete;

  bool ready() const { return memory_ != nullptr; }
  std::size_t done() const { return done_->load(); }
  // Hashes the passwords not yet taken until none is left; a worker's loop.
  void take_from(const std::string_view* clear) {
    for (std::size_t i; (i = (*next_)++) < count_;) {
      char* slot = memory_ + kHeader + i * kSlot;
      if (crypto_pwhash_str(slot, clear[i].data(), clear[i].size(), kOpsLimit, kMemLimit) == 0)
        __atomic_store_n(slot + kSlot - 1, 1, __ATOMIC_RELEASE);
      ++*done_;
    }
  }
  // The token a worker finished for password i; empty when none did.
  std::string token(std::size_t i) const {
    const char* slot = memory_ + kHeader + i * kSlot;
    return __atomic_load_n(slot + kSlot - 1, __ATOMIC_ACQUIRE) != 0 ? std::string(slot) : std::string();
  }

 private:
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kSlot = crypto_pwhash_STRBYTES + 1;
  std::size_t count_, bytes_;
  char* memory_ = nullptr;
  std::atomic<std::size_t>* next_ = nullptr;
  std::atomic<std::size_t>* done_ = nullptr;
};

// One worker process: it dies with the caller, and with a signal that ends
// the caller, whatever the caller makes of that signal itself.
[[noreturn]] void work_as_child(SharedBatch& batch, const std::string_view* clear, pid_t caller) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != caller) _exit(0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  batch.take_from(clear);
  _exit(0);
}

// Runs up to workers processes on batch until it is done; report hears now
// and then how many are. Processes rather than threads: each hash maps its
// 64 MiB afresh and gives it back, which the threads of one process wait on
// each other for (in a virtual machine of 15 cores, threads made about 3
// hashes' worth at once where processes made 8).
void run_workers(SharedBatch& batch, const std::string_view* clear, std::size_t workers,
                 const std::function<void(std::size_t)>& report) {
  // The pipe reads as ended once every worker has gone.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t caller = getpid();
  std::vector<pid_t> children;
  for (std::size_t n = 0; n < workers; ++n) {
    const pid_t child = fork();
    if (child == 0) {
      close(ends[0]);
      work_as_child(batch, clear, caller);
    }
    if (child < 0) break;
    children.push_back(child);
  }
  close(ends[1]);
  for (;;) {
    pollfd ended{ends[0], POLLIN, 0};
    const int polled = poll(&ended, 1, 200);
    if (polled > 0 || (polled < 0 && errno != EINTR)) break;
    if (polled == 0) report(batch.done());
  }
  close(ends[0]);
  for (pid_t child : children) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Hashes count passwords of clear into tokens on workers processes; what no
// worker finished (none could start, one died, or found no memory) is
// hashed here, and stays empty when even that finds no memory.
void hash_batch(const std::string_view* clear, std::size_t count, std::size_t workers, std::string* tokens,
                const std::function<void(std::size_t)>& report) {
  SharedBatch batch(count);
  if (batch.ready()) run_workers(batch, clear, std::min(workers, count), report);
  for (std::size_t i = 0; i < count; ++i) {
    if (batch.ready()) tokens[i] = batch.token(i);
    if (!tokens[i].empty()) continue;
    try {
      tokens[i] = hash_password(clear[i]);
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace

void hash_passwords(const std::vector<std::string_view>& clear, std::vector<std::string>& tokens, const char* what,
                    const ProgressReport& progress) {
  ensure_sodium();
  if (progress) progress(what, 0, clear.size());
  tokens.assign(clear.size(), std::string());
  // A token that found no memory stays empty: left clear, it still logs
  // in, and is hashed at a later start.
  const std::size_t workers =
      std::min(hashing_threads(std::thread::hardware_concurrency(), memory_available(), kMemLimit),
               hashing_workers_allowed(std::getenv("ZANDORIK_HASH_WORKERS")));
  for (std::size_t from = 0; from < clear.size(); from += kBatch) {
    const std::size_t count = std::min(kBatch, clear.size() - from);
    hash_batch(clear.data() + from, count, workers, tokens.data() + from, [&](std::size_t done) {
      if (progress) progress(what, from + done, clear.size());
    });
  }
  if (progress) progress(what, clear.size(), clear.size());
}
