// Users files and password tokens for tests.
#pragma once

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

// One account's line of a users file, line break included; booking is the
// record's last three fields.
std::string account_line(const std::string& name, const std::string& password,
                         const std::string& booking = "N/A 0.000000 0");

// A users file of n accounts named user0000000 and on, without bookings.
std::string users_file_of(int n);

// Whether some process holds the lock on path, the users file's lock file.
bool lock_held(const std::string& path);

// text's lines, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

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
