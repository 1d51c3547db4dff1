#include "app/transfer.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "accounts/password.h"
#include "app/store_choice.h"
#include "os/atomic_file.h"
#include "os/file_identity.h"
#include "stores/database/database_store.h"
#include "stores/users_file/client_list.h"
#include "stores/users_file/users_file.h"

namespace {

// The accounts of list that the database can hold; the others are said.
std::vector<userprofile*> storable_accounts(const ClientList& list, const std::string& path) {
  std::vector<userprofile*> accounts;
  long unstorable = 0;
  for (userprofile* r = list.head; r != nullptr; r = r->next) {
    if (!is_account(*r)) continue;
    if (!DatabaseStore::can_hold(r->user_fname) || !DatabaseStore::can_hold(r->user_password) ||
        !DatabaseStore::can_hold(r->user_place)) {
      ++unstorable;
      continue;
    }
    accounts.push_back(r);
  }
  if (unstorable > 0) {
    std::fprintf(stderr,
                 "zandorik: %ld accounts of %s hold a NUL byte, which the database cannot hold; they are not "
                 "imported\n",
                 unstorable, path.c_str());
  }
  return accounts;
}

// Clear passwords of an older file go in hashed, as a save would store them.
// false when one could not be hashed for lack of memory.
bool hash_clear_passwords(const std::vector<userprofile*>& accounts) {
  std::vector<userprofile*> holders;
  std::vector<std::string_view> clear;
  for (userprofile* r : accounts) {
    if (is_password_token(r->user_password)) continue;
    holders.push_back(r);
    clear.push_back(r->user_password.view());
  }
  if (clear.empty()) return true;
  std::vector<std::string> tokens;
  hash_passwords(clear, tokens, "hashing the clear passwords of the users file", console_progress());
  for (const std::string& token : tokens)
    if (token.empty()) return false;
  for (std::size_t i = 0; i < holders.size(); ++i) holders[i]->user_password = tokens[i];
  return true;
}

}  // namespace

bool import_file(DatabaseStore& database, const std::string& path) {
  ClientList list;
  std::string why;
  FileIdentity read;
  // A users file that does not exist is an empty one where the program
  // starts, but a file named to be imported must be there.
  bool readable = read_users_file(path, list, why, true, &read, "it is not imported");
  if (readable && !read.exists) {
    readable = false;
    why = is_link(path) ? "it is a link to a file that does not exist" : "it does not exist";
  }
  if (!readable) {
    std::fprintf(stderr, "zandorik: cannot read %s (%s); nothing was imported\n", path.c_str(), why.c_str());
    return false;
  }
  std::vector<userprofile*> accounts = storable_accounts(list, path);
  if (!hash_clear_passwords(accounts)) {
    std::fprintf(stderr, "zandorik: not enough memory to hash the clear passwords of %s; nothing was imported\n",
                 path.c_str());
    return false;
  }
  long added = 0;
  if (!database.import_accounts({accounts.begin(), accounts.end()}, added, why)) {
    std::fprintf(stderr, "zandorik: could not import %s (%s); nothing was imported\n", path.c_str(), why.c_str());
    return false;
  }
  const long there = static_cast<long>(accounts.size()) - added;
  std::printf("%ld account%s added, %ld name%s already there\n", added, added == 1 ? "" : "s", there,
              there == 1 ? " was" : "s were");
  return true;
}

bool export_file(DatabaseStore& database, const std::string& path) {
  AtomicFile file(path, 0600);
  std::string line, why;
  long exported = 0;
  bool ok = database.export_accounts(
      [&](const userprofile& account) {
        line.clear();
        append_user_line(line, account);
        file.append(line);
        ++exported;
      },
      why);
  if (ok && !file.commit()) {
    why = file.error();
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "zandorik: could not export to %s (%s)\n", path.c_str(), why.c_str());
    return false;
  }
  std::printf("%ld account%s exported to %s\n", exported, exported == 1 ? "" : "s", path.c_str());
  return true;
}
