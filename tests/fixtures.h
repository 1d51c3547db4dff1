// Users files and password tokens for tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "accounts/password.h"
#include "stores/users_file/users_file.h"

// A well-formed token that no password matches; real tokens take a tenth of
// a second each to make.
inline const std::string kDummyToken =
    "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// The stored form of password, made once per password and run: a real token
// takes a tenth of a second.
inline const std::string& token_for(const std::string& password) {
  static std::map<std::string, std::string> tokens;
  std::string& token = tokens[password];
  if (token.empty()) token = hash_password(password);
  return token;
}

// One account's line of a users file, line break included; booking is the
// record's last three fields.
inline std::string account_line(const std::string& name, const std::string& password,
                                const std::string& booking = "N/A 0.000000 0") {
  return name + " " + token_for(password) + " " + booking + "\n";
}

// A users file of n accounts named user0000000 and on, without bookings.
inline std::string users_file_of(int n) {
  std::string file;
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

// Whether some process holds the lock on path, the users file's lock file.
inline bool lock_held(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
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
inline void load_users(const std::string& path, Loaded& loaded) {
  loaded.readable = read_users_file(path, loaded.list, loaded.why, false);
  loaded.head = loaded.list.head;
  for (const userprofile* r = loaded.head; r != nullptr; r = r->next)
    ++(is_account(*r) ? loaded.accounts : loaded.damaged);
}
