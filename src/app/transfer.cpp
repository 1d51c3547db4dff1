#include "app/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "accounts/password.h"
#include "app/store_choice.h"
#include "console/console.h"
#include "os/atomic_file.h"
#include "os/file_identity.h"
#include "os/warn.h"
#include "stores/database/database_store.h"
#include "stores/users_file/client_list.h"
#include "stores/users_file/users_file.h"

namespace {

// The accounts of list that the database can hold; each other is said by
// its line, as a damaged line is.
std::vector<userprofile*> storable_accounts(const DatabaseStore& database, const ClientList& list,
                                            const std::vector<long>& lines, const std::string& name) {
  std::vector<userprofile*> accounts;
  std::vector<long> unfit;
  std::vector<const char*> reasons;
  long ordinal = 0;
  for (userprofile* r = list.head; r != nullptr; r = r->next) {
    if (!is_account(*r)) continue;
    if (const char* reason = database.cannot_hold(*r)) {
      unfit.push_back(ordinal);
      reasons.push_back(reason);
    } else {
      accounts.push_back(r);
    }
    ++ordinal;
  }
  for (std::size_t i = 0; i < unfit.size(); ++i) {
    warn("%s line %ld holds %s, which the database cannot hold; it is not imported", name.c_str(),
         lines[static_cast<std::size_t>(unfit[i])], reasons[i]);
  }
  return accounts;
}

// Clear passwords of an older file go in hashed, as a save would store them.
// false when one could not be hashed for lack of memory.
bool hash_clear_passwords(const std::vector<userprofile*>& accounts) {
  std::vector<userprofile*> holders;
  std::vector<std::string> copies;
  for (userprofile* r : accounts) {
    if (is_password_token(r->user_password)) continue;
    holders.push_back(r);
    copies.push_back(r->user_password.str());
  }
  const std::vector<std::string_view> clear(copies.begin(), copies.end());
  if (clear.empty()) return true;
  std::vector<std::string> tokens;
  hash_passwords(clear, tokens, "hashing the clear passwords of the users file", console_progress());
  for (const std::string& token : tokens)
    if (token.empty()) return false;
  for (std::size_t i = 0; i < holders.size(); ++i) holders[i]->user_password = tokens[i];
  return true;
}

// The name the messages give a file: "-" is standard input or output.
std::string shown(const std::string& path, const char* dash) { return path == "-" ? dash : path; }

// Writes every account to standard output; false, with why, on failure.
bool export_to_standard_output(DatabaseStore& database, std::string& why) {
  std::string line;
  // The first failed write's reason, kept: the database's calls after it
  // leave errno as they please.
  int write_error = 0;
  bool ok = database.export_accounts(
      [&](const userprofile& account) {
        if (write_error != 0) return;
        line.clear();
        append_user_line(line, account);
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) write_error = errno != 0 ? errno : EIO;
      },
      why);
  if (ok && write_error == 0 && std::fflush(stdout) != 0) write_error = errno != 0 ? errno : EIO;
  if (ok && write_error != 0) {
    why = std::strerror(write_error);
    ok = false;
  }
  return ok;
}

}  // namespace

bool import_file(DatabaseStore& database, const std::string& path) {
  ClientList list;
  std::string why;
  FileIdentity identity;
  const std::string name = shown(path, "standard input");
  const bool piped = path == "-";
  UsersFileHandle input = piped ? UsersFileHandle::of_stream(input_descriptor()) : UsersFileHandle();
  std::vector<long> lines;
  bool read = (piped || open_users_file(path, input, why, &identity)) &&
              read_users_records(input, name, list, why, true, "it is not imported", &lines);
  // A users file that does not exist is an empty one where the program
  // starts, but a file named to be imported must be there.
  if (read && !piped && !identity.exists) {
    read = false;
    why = is_link(path) ? "it is a link to a file that does not exist" : "it does not exist";
  }
  if (!read) {
    warn("cannot read %s (%s); nothing was imported", name.c_str(), why.c_str());
    return false;
  }
  std::vector<userprofile*> accounts = storable_accounts(database, list, lines, name);
  if (!hash_clear_passwords(accounts)) {
    warn("not enough memory to hash the clear passwords of %s; nothing was imported", name.c_str());
    return false;
  }
  long added = 0;
  bool unsure = false;
  if (!database.import_accounts({accounts.begin(), accounts.end()}, added, unsure, why)) {
    if (unsure) {
      warn("could not learn whether %s was imported (%s); check with --export", name.c_str(), why.c_str());
    } else {
      warn("could not import %s (%s); nothing was imported", name.c_str(), why.c_str());
    }
    return false;
  }
  const long there = static_cast<long>(accounts.size()) - added;
  std::printf("%ld account%s added, %ld name%s already there\n", added, added == 1 ? "" : "s", there,
              there == 1 ? " was" : "s were");
  return true;
}

bool export_file(DatabaseStore& database, const std::string& path) {
  std::string line, why;
  // On standard output the accounts are the output, and nothing else is.
  if (path == "-") {
    if (export_to_standard_output(database, why)) return true;
    warn("could not export to standard output (%s)", why.c_str());
    return false;
  }
  std::string target;
  if (!resolve_link(path, target, why)) {
    warn("could not export to %s (%s)", path.c_str(), why.c_str());
    return false;
  }
  // An export killed before it was whole left its hidden copy of the tokens.
  AtomicFile::remove_abandoned(target);
  AtomicFile file(target, 0600, AtomicFile::Contents::kSlowToCome);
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
    warn("could not export to %s (%s)", path.c_str(), why.c_str());
    return false;
  }
  std::printf("%ld account%s exported to %s\n", exported, exported == 1 ? "" : "s", path.c_str());
  return true;
}
