// The client record and the client list: a singly linked list in the order of
// the users file, new accounts appended at the tail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct userprofile {
  std::string user_fname;     // user name, the account's key; compared exactly
  std::string user_password;  // a password hash token, or a clear password from an older file
  std::string user_place;     // tour code of the booking, or "N/A"
  float ticket_price = 0;     // price of one ticket of the booking; 0 without one
  int32_t user_numtick = 0;   // number of tickets of the booking; 0 without one
  userprofile* next = nullptr;
  // Set for a line of the users file that did not read as an account: kept
  // verbatim, in its place, and written back as it was. Such a record is no
  // account: no lookup, login or registration sees it. A pointer, not a
  // string, since almost every record is an account: it keeps each record
  // 24 bytes smaller, which a file of a million accounts feels.
  std::unique_ptr<std::string> user_rawline;
};

// Whether the record is an account rather than a kept damaged line.
inline bool is_account(const userprofile& record) { return record.user_rawline == nullptr; }

// The first account whose user name equals name exactly, or nullptr.
userprofile* find_client(userprofile* head, const std::string& name);

// Copies an account's fields into to; its place in a list stays its own.
void copy_account(const userprofile& from, userprofile& to);

// Frees every record of the list, without recursion however long it is.
void free_list(userprofile* head);
