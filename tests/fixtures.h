// Users files and password tokens for tests.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stores/users_file/users_file.h"

// A well-formed token that no password matches; real tokens take a tenth of
// a second each to make.
inline const std::string kDummyToken =
    "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// The stored form of password, made once per password and run: a real token
// takes a tenth of a second.
const std::string& token_for(const std::string& password);

// A hash of password in an older scheme, with a fresh salt: "$argon2i$" made
// by libsodium's crypto_pwhash_argon2i_str, any other prefix ("$6$", "$2b$",
// "$y$", ...) by libxcrypt's crypt_gensalt_rn at cost count (0 for the
// scheme's default) and crypt_r.
std::string older_hash(const std::string& prefix, const std::string& password, unsigned long count = 0);

// The older schemes the program accepts, by their prefix.
inline const char* const kOlderSchemes[] = {"$argon2i$", "$2b$", "$2a$", "$2y$", "$5$",
                                            "$6$",       "$y$",  "$gy$", "$7$",  "$1$"};

// One account's line of a users file, line break included; booking is the
// record's last three fields.
std::string account_line(const std::string& name, const std::string& password,
                         const std::string& booking = "N/A 0.000000 0");

// A users file of n accounts named user0000000 and on, without bookings.
std::string users_file_of(int n);

// Whether some process holds the lock on path, the users file's lock file.
bool lock_held(const std::string& path);

// Whether some process sleeps in the kernel waiting for the lock on path, the
// users file's lock file, as /proc/locks lists its waiters.
bool lock_waited_for(const std::string& path);

// The lock of the lock file at path, as another program holds it while it
// saves, taken from the test (the file made when missing).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  int fd_;
  bool held_ = false;
};

// The access ACL of path as text, entries by comma, ids by number, in
// libacl's order: "u::rw-,u:1:rw-,g::---,m::rw-,o::---"; "" when it cannot
// be read.
std::string acl_of(const std::string& path);
// Gives path the access ACL of text (as acl_of gives it, or setfacl takes
// it, names or ids); false when it cannot.
bool set_acl(const std::string& path, const std::string& text);

// The largest resident set the process pid has had so far, in KiB; 0 when
// it cannot be read.
long high_water_kib(pid_t pid);

// text's lines, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// The name of account i of an agency's file, shaped like a real e-mail
// address: 20 to 47 bytes, about 29 at the median, each name its own.
inline std::string email_of(int i) {
  static const char* const kDomains[] = {"@gmail.com", "@outlook.com", "@yahoo.co.uk", "@mail.example.org",
                                         "@agency-partners.net"};
  static const char kFill[] = "abcdefghijklmnopqrstuvwxyz";
  // A fixed spread from i alone: the same name for the same i in every run.
  uint32_t mix = static_cast<uint32_t>(i) * 2654435761u;
  mix ^= mix >> 15;
  const double u = static_cast<double>(mix % 10007) / 10006.0;
  // u to the power 1.6 puts the median near a third of the range.
  const std::size_t length = 20 + static_cast<std::size_t>(27.0 * std::pow(u, 1.6) + 0.5);
  char tag[16];
  std::snprintf(tag, sizeof tag, ".%x", static_cast<unsigned>(i));
  const std::string rest = std::string(tag) + kDomains[mix % 5];
  std::string name;
  for (std::size_t k = 0; name.size() + rest.size() < length; ++k) name.push_back(kFill[(mix >> (k % 24)) % 26]);
  if (name.empty()) name = "x";
  return name + rest;
}

// A users file of n accounts named by email_of, without bookings.
inline std::string email_users_file_of(int n) {
  std::string file;
  file.reserve(static_cast<std::size_t>(n) * 150);
  for (int i = 0; i < n; ++i) {
    file += email_of(i);
    file += ' ';
    file += kDummyToken;
    file += " N/A 0.000000 0\n";
  }
  return file;
}

struct Loaded {
  bool readable = false;
  std::string why;
  int accounts = 0;
  int damaged = 0;
  ClientList list;
  userprofile* head = nullptr;
};

// The file at path as the program would load it, without converting passwords.
void load_users(const std::string& path, Loaded& loaded);
