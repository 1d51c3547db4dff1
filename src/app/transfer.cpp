#include "app/transfer.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "accounts/password.h"
#include "app/store_choice.h"
#include "os/atomic_file.h"
#include "stores/database/database_store.h"
#include "stores/users_file/client_list.h"
#include "stores/users_file/users_file.h"

namespace {

// The line numbers in the users file at path of its accounts of the given
// ordinals (counted from 0, ascending), found by reading it again: only
// accounts are kept in the list, not where they stood.
std::vector<long> account_lines(const std::string& path, const std::vector<long>& ordinals) {
  std::vector<long> lines;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return lines;
  char* text = nullptr;
  std::size_t capacity = 0;
  long line = 0, ordinal = 0;
  RecordArena records;
  for (ssize_t got; lines.size() < ordinals.size() && (got = getline(&text, &capacity, file)) >= 0;) {
    ++line;
    std::string_view body(text, static_cast<std::size_t>(got));
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    const userprofile* record = parse_user_line(body, records);
    if (record == nullptr || !is_account(*record)) continue;
    if (ordinal++ == ordinals[lines.size()]) lines.push_back(line);
  }
  std::free(text);
  std::fclose(file);
  return lines;
}

// The accounts of list that the database can hold; each other is said by
// its line, as a damaged line is.
std::vector<userprofile*> storable_accounts(const DatabaseStore& database, const ClientList& list,
                                            const std::string& path) {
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
  if (unfit.empty()) return accounts;
  const std::vector<long> lines = account_lines(path, unfit);
  for (std::size_t i = 0; i < unfit.size(); ++i) {
    if (i < lines.size()) {
      std::fprintf(stderr, "zandorik: %s line %ld holds %s, which the database cannot hold; it is not imported\n",
                   path.c_str(), lines[i], reasons[i]);
    } else {
      std::fprintf(stderr, "zandorik: an account of %s holds %s, which the database cannot hold; it is not imported\n",
                   path.c_str(), reasons[i]);
    }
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
  if (!read_users_file(path, list, why, true, nullptr, "it is not imported")) {
    std::fprintf(stderr, "zandorik: cannot read %s (%s); nothing was imported\n", path.c_str(), why.c_str());
    return false;
  }
  std::vector<userprofile*> accounts = storable_accounts(database, list, path);
  if (!hash_clear_passwords(accounts)) {
    std::fprintf(stderr, "zandorik: not enough memory to hash the clear passwords of %s; nothing was imported\n",
                 path.c_str());
    return false;
  }
  long added = 0;
  bool unsure = false;
  if (!database.import_accounts({accounts.begin(), accounts.end()}, added, unsure, why)) {
    if (unsure) {
      std::fprintf(stderr, "zandorik: could not learn whether %s was imported (%s); check with --export\n",
                   path.c_str(), why.c_str());
    } else {
      std::fprintf(stderr, "zandorik: could not import %s (%s); nothing was imported\n", path.c_str(), why.c_str());
    }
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
