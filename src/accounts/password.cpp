#include "accounts/password.h"

#include <crypt.h>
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

bool is_argon2id_token(std::string_view stored) {
  return stored.substr(0, sizeof kTokenMarker - 1) == kTokenMarker;
}

bool is_argon2id_token(const PasswordText& stored) { return stored.starts_with(kTokenMarker); }

std::string hash_password(std::string_view typed) {
  ensure_sodium();
  char token[crypto_pwhash_STRBYTES];
  // Hashing fails only when its memory cannot be had.
  if (crypto_pwhash_str(token, typed.data(), typed.size(), kOpsLimit, kMemLimit) != 0) throw std::bad_alloc();
  return token;
}

namespace {

// A token as libsodium writes it: "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>",
// salt and hash in base64 without padding; "$argon2i$" for the older
// variant, which crypto_pwhash_argon2i_str writes alike.
struct Argon2Token {
  int algorithm = 0;
  unsigned long long ops = 0, mem_kib = 0;
  unsigned lanes = 0;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char hash[64];
  std::size_t hash_size = 0;
};

const char kArgon2iMarker[] = "$argon2i$";

// The parameters, up to the '$' before the salt; at is where the salt begins.
bool decode_parameters(const char* text, Argon2Token& token, int& at) {
  const bool older = std::strncmp(text, kArgon2iMarker, sizeof kArgon2iMarker - 1) == 0;
  token.algorithm = older ? crypto_pwhash_ALG_ARGON2I13 : crypto_pwhash_ALG_ARGON2ID13;
  unsigned version = 0;
  at = 0;
  const char* format = older ? "$argon2i$v=%u$m=%llu,t=%llu,p=%u$%n" : "$argon2id$v=%u$m=%llu,t=%llu,p=%u$%n";
  return std::sscanf(text, format, &version, &token.mem_kib, &token.ops, &token.lanes, &at) == 4 && at != 0 &&
         version == 19;
}

bool decode(std::string_view stored, Argon2Token& token) {
  char text[crypto_pwhash_STRBYTES];
  if (stored.size() >= sizeof text) return false;
  stored.copy(text, stored.size());
  text[stored.size()] = '\0';
  int at = 0;
  if (!decode_parameters(text, token, at) || token.lanes != 1) return false;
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
  const unsigned long long least_ops =
      token.algorithm == crypto_pwhash_ALG_ARGON2I13 ? crypto_pwhash_argon2i_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_MIN;
  return token.ops >= least_ops && token.mem_kib * 1024 >= crypto_pwhash_MEMLIMIT_MIN;
}

// An Argon2i token exactly as libsodium writes one: its numbers without
// signs, blanks or leading zeros, which sscanf alone would let by, and a
// salt and hash that decode.
bool is_argon2i_token(std::string_view stored) {
  if (stored.substr(0, sizeof kArgon2iMarker - 1) != kArgon2iMarker) return false;
  Argon2Token token;
  if (!decode(stored, token)) return false;
  char canonical[64];
  const int n = std::snprintf(canonical, sizeof canonical, "$argon2i$v=19$m=%llu,t=%llu,p=1$", token.mem_kib,
                              token.ops);
  return n > 0 && stored.substr(0, static_cast<std::size_t>(n)) == canonical;
}

// The most a stored token may ask a login to spend: 1 GiB, and 4 GiB worth
// of passes over memory, which covers libsodium's heaviest presets of both
// variants (1 GiB and 4 passes, 512 MiB and 8). A hand-made token may ask
// for far more, and each login would then claim the memory or the minutes.
constexpr unsigned long long kMostMemKib = crypto_pwhash_MEMLIMIT_SENSITIVE / 1024;
constexpr unsigned long long kMostWorkKib = 4 * kMostMemKib;

bool within_bounds(const Argon2Token& token) {
  return token.mem_kib <= kMostMemKib && token.ops <= kMostWorkKib / (token.mem_kib == 0 ? 1 : token.mem_kib);
}

bool refuse_unbounded() {
  warn("a stored password hash asks for more memory or time than a login may spend; it is not tried");
  return false;
}

// The alphabet of crypt(3)'s hashes and salts.
bool crypt64(std::string_view text) {
  for (char c : text) {
    if (!((c >= '.' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Splits "a$b$c" at its '$'s into exactly count parts.
bool split_dollars(std::string_view text, std::string_view* parts, std::size_t count) {
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t dollar = text.find('$');
    if (dollar == std::string_view::npos) return false;
    parts[i] = text.substr(0, dollar);
    text.remove_prefix(dollar + 1);
  }
  parts[count - 1] = text;
  return text.find('$') == std::string_view::npos;
}

// "$2b$05$" then 22 characters of salt and 31 of hash.
bool is_bcrypt(std::string_view s) {
  if (s.size() != 60 || s.substr(0, 2) != "$2" || (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') || s[3] != '$' ||
      s[6] != '$' || s[4] < '0' || s[4] > '3' || s[5] < '0' || s[5] > '9')
    return false;
  const int cost = (s[4] - '0') * 10 + (s[5] - '0');
  return cost >= 4 && cost <= 31 && crypt64(s.substr(7));
}

// "$5$" or "$6$", an optional "rounds=N$", up to 16 characters of salt, then
// 43 or 86 of hash.
bool is_sha_crypt(std::string_view s) {
  if (s.size() < 3 || s[0] != '$' || (s[1] != '5' && s[1] != '6') || s[2] != '$') return false;
  const std::size_t hash_size = s[1] == '5' ? 43 : 86;
  s.remove_prefix(3);
  constexpr std::string_view kRounds = "rounds=";
  if (s.substr(0, kRounds.size()) == kRounds) {
    s.remove_prefix(kRounds.size());
    std::size_t digits = 0;
    unsigned long rounds = 0;
    while (digits < s.size() && digits < 10 && s[digits] >= '0' && s[digits] <= '9')
      rounds = rounds * 10 + static_cast<unsigned long>(s[digits++] - '0');
    if (digits == 0 || s[0] == '0' || digits >= s.size() || s[digits] != '$' || rounds < 1000 ||
        rounds > 999999999)
      return false;
    s.remove_prefix(digits + 1);
  }
  std::string_view parts[2];
  return split_dollars(s, parts, 2) && parts[0].size() <= 16 && crypt64(parts[0]) &&
         parts[1].size() == hash_size && crypt64(parts[1]);
}

// "$1$", up to 8 characters of salt, then 22 of hash.
bool is_md5_crypt(std::string_view s) {
  std::string_view parts[2];
  return s.substr(0, 3) == "$1$" && split_dollars(s.substr(3), parts, 2) && parts[0].size() <= 8 &&
         crypt64(parts[0]) && parts[1].size() == 22 && crypt64(parts[1]);
}

// "$y$" or "$gy$", the parameters, the salt, then 43 characters of hash.
bool is_yescrypt(std::string_view s) {
  const std::size_t marker = s.substr(0, 3) == "$y$" ? 3 : s.substr(0, 4) == "$gy$" ? 4 : 0;
  std::string_view parts[3];
  return marker != 0 && split_dollars(s.substr(marker), parts, 3) && !parts[0].empty() && crypt64(parts[0]) &&
         !parts[1].empty() && crypt64(parts[1]) && parts[2].size() == 43 && crypt64(parts[2]);
}

// "$7$", eleven characters of parameters and the salt, then 43 of hash.
bool is_scrypt(std::string_view s) {
  std::string_view parts[2];
  return s.substr(0, 3) == "$7$" && split_dollars(s.substr(3), parts, 2) && parts[0].size() > 11 &&
         crypt64(parts[0]) && parts[1].size() == 43 && crypt64(parts[1]);
}

// A hash of a crypt(3) scheme that this libxcrypt verifies. DES's thirteen
// characters are none: any clear password could look like one.
bool is_crypt_hash(std::string_view stored) {
  if (stored.size() > kMaxPassword || stored.size() >= CRYPT_OUTPUT_SIZE) return false;
  if (!is_bcrypt(stored) && !is_sha_crypt(stored) && !is_md5_crypt(stored) && !is_yescrypt(stored) &&
      !is_scrypt(stored))
    return false;
  char text[kMaxPassword + 1];
  stored.copy(text, stored.size());
  text[stored.size()] = '\0';
  // Legacy (md5crypt, and SHA-256 in some builds) is what a login replaces.
  const int verdict = crypt_checksalt(text);
  return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY || verdict == CRYPT_SALT_TOO_CHEAP;
}

// The costs of bcrypt and SHA-crypt a login is given, by the same measure
// as the Argon2 bound, a few seconds: bcrypt's 2^16 rounds and SHA-crypt's
// 16 million take about three here, where the most each may ask, 2^31 and
// nearly a billion, take weeks and minutes. yescrypt's and scrypt's costs are
// libxcrypt's to bound.
constexpr int kMostBcryptCost = 16;
constexpr unsigned long kMostShaRounds = 16000000;

bool crypt_cost_within_bounds(std::string_view stored) {
  if (is_bcrypt(stored)) return (stored[4] - '0') * 10 + (stored[5] - '0') <= kMostBcryptCost;
  constexpr std::string_view kRounds = "rounds=";
  if (stored.size() < 3 || stored.substr(3, kRounds.size()) != kRounds || !is_sha_crypt(stored)) return true;
  return std::strtoul(std::string(stored.substr(3 + kRounds.size(), 10)).c_str(), nullptr, 10) <= kMostShaRounds;
}

// crypt_data is 32 KiB and holds the typed password and the scheme's work:
// on the heap, and wiped before it goes.
struct WipedCryptData {
  void operator()(crypt_data* data) const {
    sodium_memzero(data, sizeof *data);
    delete data;
  }
};

bool crypt_matches(std::string_view typed, std::string_view stored) {
  // crypt(3) reads up to the first NUL, so that a shorter password would pass.
  if (typed.find('\0') != std::string_view::npos || typed.size() >= sizeof crypt_data::input) return false;
  if (!crypt_cost_within_bounds(stored)) return refuse_unbounded();
  std::unique_ptr<crypt_data, WipedCryptData> data(new crypt_data());
  typed.copy(data->input, typed.size());
  stored.copy(data->setting, stored.size());
  errno = 0;
  const char* made = crypt_r(data->input, data->setting, data.get());
  // A scheme's failure is "*0" or "*1", or no answer at all.
  if (made == nullptr || made[0] == '*') {
    if (errno == ENOMEM) throw std::bad_alloc();
    return false;
  }
  return std::strlen(made) == stored.size() && sodium_memcmp(made, stored.data(), stored.size()) == 0;
}

bool argon2_matches(std::string_view typed, std::string_view stored) {
  Argon2Token token;
  if (!decode(stored, token)) {
    char text[crypto_pwhash_STRBYTES] = {};
    stored.substr(0, sizeof text - 1).copy(text, sizeof text - 1);
    int at = 0;
    if (decode_parameters(text, token, at) && !within_bounds(token)) return refuse_unbounded();
    return crypto_pwhash_str_verify(text, typed.data(), typed.size()) == 0;
  }
  if (!within_bounds(token)) return refuse_unbounded();
  // libsodium's own check fails alike, errno and all, for a wrong password
  // and for memory it could not have. The hash is made again here instead,
  // which fails only for memory, so that a right password is never taken
  // for a wrong one.
  unsigned char made[sizeof token.hash];
  if (crypto_pwhash(made, token.hash_size, typed.data(), typed.size(), token.salt, token.ops, token.mem_kib * 1024,
                    token.algorithm) != 0)
    throw std::bad_alloc();
  bool same = sodium_memcmp(made, token.hash, token.hash_size) == 0;
  sodium_memzero(made, sizeof made);
  return same;
}

}  // namespace

bool is_password_token(std::string_view stored) {
  return is_argon2id_token(stored) || is_argon2i_token(stored) || is_crypt_hash(stored);
}

bool is_password_token(const PasswordText& stored) {
  // Checked by its prefix alone, as every account of a large file is.
  if (is_argon2id_token(stored)) return true;
  return stored.starts_with("$") && is_password_token(stored.spelled().view());
}

bool password_matches(std::string_view typed, std::string_view stored) {
  ensure_sodium();
  if (is_argon2id_token(stored) || is_argon2i_token(stored)) return argon2_matches(typed, stored);
  if (is_crypt_hash(stored)) return crypt_matches(typed, stored);
  return typed.size() == stored.size() && sodium_memcmp(typed.data(), stored.data(), typed.size()) == 0;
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
