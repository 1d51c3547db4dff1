#include "fixtures.h"

#include <acl/libacl.h>
#include <crypt.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "accounts/password.h"

const std::string& token_for(const std::string& password) {
  static std::map<std::string, std::string> tokens;
  // A map's entries stay put as others are added, so the reference given out stays good for the
  // run.
  std::string& token = tokens[password];
  if (token.empty()) token = hash_password(password);
  return token;
}

std::string older_hash(const std::string& prefix, const std::string& password, unsigned long count) {
  if (prefix == "$argon2i$") {
    char token[crypto_pwhash_argon2i_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_argon2i_str(token, password.data(), password.size(), crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE,
                                  crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("cannot make an Argon2i token");
    return token;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  if (crypt_gensalt_rn(prefix.c_str(), count, nullptr, 0, setting, sizeof setting) == nullptr)
    throw std::runtime_error("cannot make a setting for " + prefix);
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("cannot hash with " + std::string(setting));
  return hash;
}

std::string account_line(const std::string& name, const std::string& password, const std::string& booking) {
  return name + " " + token_for(password) + " " + booking + "\n";
}

std::string users_file_of(int n) {
  std::string file;
  // A line is 125 bytes (12 of name and blank, 97 of token, 16 of booking), so 130 each spares
  // regrowth.
  file.reserve(static_cast<std::size_t>(n) * 130);
  char name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "user%07d ", i);
    file += name;
    file += kDummyToken;
    file += " N/A 0.000000 0\n";
  }
  return file;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a break still counts, and a closing break adds no empty line: "a\nb" and
    // "a\nb\n" both give two.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool lock_held(const std::string& path) {
  // Read alone is enough to ask, so a lock file this user may not write is asked too.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // The call sets F_UNLCK when a write lock could be had; else it describes the lock in the way, a
  // read lock included.
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

bool lock_waited_for(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return false;
  // A waiter's line: "2: -> OFDLCK ADVISORY WRITE -1 fe:00:1234 0 EOF".
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

void load_users(const std::string& path, Loaded& loaded) {
  loaded.readable = read_users_file(path, loaded.list, loaded.why, false);
  loaded.head = loaded.list.head;
  // The counts are added to and not reset, so each load needs a fresh Loaded.
  for (const userprofile* r = loaded.head; r != nullptr; r = r->next)
    ++(is_account(*r) ? loaded.accounts : loaded.damaged);
}

HeldLock::HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // F_OFD_SETLK does not wait: if another holds the lock, held() is false.
  held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &whole) == 0;
}

void HeldLock::release() {
  if (fd_ >= 0) close(fd_);
  // Lets the destructor call this again after a test has released the lock itself.
  fd_ = -1;
  held_ = false;
}

long high_water_kib(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

std::string acl_of(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  const std::string out = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

bool set_acl(const std::string& path, const std::string& text) {
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) return false;
  const bool set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  acl_free(acl);
  return set;
}
