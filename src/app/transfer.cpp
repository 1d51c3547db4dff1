#include "app/transfer.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
                                            const std::string& path, const std::string& name) {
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
  // Standard input cannot be read again for the lines' numbers.
  const std::vector<long> lines = path == "-" ? std::vector<long>() : account_lines(path, unfit);
  for (std::size_t i = 0; i < unfit.size(); ++i) {
    if (i < lines.size()) {
      std::fprintf(stderr, "zandorik: %s line %ld holds %s, which the database cannot hold; it is not imported\n",
                   name.c_str(), lines[i], reasons[i]);
    } else {
      std::fprintf(stderr, "zandorik: an account of %s holds %s, which the database cannot hold; it is not imported\n",
                   name.c_str(), reasons[i]);
    }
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

// Reads the lines of standard input into list as the users file's reader
// would; each damaged line is said by its number and left out.
bool read_standard_input(ClientList& list, std::string& why) {
  std::string data;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  long line_number = 0;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    ++line_number;
    userprofile* record = parse_user_line(std::string_view(data).substr(start, end - start), list.records);
    start = end + 1;
    if (record == nullptr) continue;
    if (!is_account(*record)) {
      std::fprintf(stderr, "zandorik: standard input line %ld is damaged; it is not imported\n", line_number);
      continue;
    }
    list.link(record);
  }
  return true;
}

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

// The file an export to path replaces: path, or the file a link there leads
// to, so that the link stays as a users file's link does. false, with why,
// for a link that leads nowhere.
bool export_target(const std::string& path, std::string& target, std::string& why) {
  target = path;
  if (!is_link(path)) return true;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    why = errno == ENOENT ? "it is a link to a file that does not exist"
                          : std::string("it is a link that cannot be followed: ") + std::strerror(errno);
    return false;
  }
  target = resolved;
  std::free(resolved);
  return true;
}

}  // namespace

bool import_file(DatabaseStore& database, const std::string& path) {
  ClientList list;
  std::string why;
  FileIdentity identity;
  bool read = path == "-" ? read_standard_input(list, why)
                          : read_users_file(path, list, why, true, &identity, "it is not imported");
  // A users file that does not exist is an empty one where the program
  // starts, but a file named to be imported must be there.
  if (read && path != "-" && !identity.exists) {
    read = false;
    why = is_link(path) ? "it is a link to a file that does not exist" : "it does not exist";
  }
  const std::string name = shown(path, "standard input");
  if (!read) {
    std::fprintf(stderr, "zandorik: cannot read %s (%s); nothing was imported\n", name.c_str(), why.c_str());
    return false;
  }
  std::vector<userprofile*> accounts = storable_accounts(database, list, path, name);
  if (!hash_clear_passwords(accounts)) {
    std::fprintf(stderr, "zandorik: not enough memory to hash the clear passwords of %s; nothing was imported\n",
                 name.c_str());
    return false;
  }
  long added = 0;
  bool unsure = false;
  if (!database.import_accounts({accounts.begin(), accounts.end()}, added, unsure, why)) {
    if (unsure) {
      std::fprintf(stderr, "zandorik: could not learn whether %s was imported (%s); check with --export\n",
                   name.c_str(), why.c_str());
    } else {
      std::fprintf(stderr, "zandorik: could not import %s (%s); nothing was imported\n", name.c_str(), why.c_str());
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
    std::fprintf(stderr, "zandorik: could not export to standard output (%s)\n", why.c_str());
    return false;
  }
  std::string target;
  if (!export_target(path, target, why)) {
    std::fprintf(stderr, "zandorik: could not export to %s (%s)\n", path.c_str(), why.c_str());
    return false;
  }
  // An export killed before it was whole left its hidden copy of the tokens.
  AtomicFile::remove_abandoned(target);
  AtomicFile file(target, 0600, AtomicFile::Use::kStandalone);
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
