#include "app/transfer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

// A line of the file that the import does not take, and why, as its
// message says it.
struct Untaken {
  long line;
  const char* why;  // what the database cannot hold, or nullptr for a damaged line
};

// What of a file can go into the database: its accounts with their lines,
// and the lines that cannot.
struct Importable {
  std::vector<userprofile*> accounts;
  std::vector<long> lines;
  std::vector<Untaken> untaken;
};

// Sorts the records of list, whose lines of the file are lines, in file
// order.
Importable importable(const DatabaseStore& database, const ClientList& list, const std::vector<long>& lines) {
  Importable taken;
  std::size_t at = 0;
  for (userprofile* r = list.head; r != nullptr; r = r->next, ++at) {
    const char* unfit = is_account(*r) ? database.cannot_hold(*r) : nullptr;
    if (!is_account(*r) || unfit != nullptr) {
      taken.untaken.push_back({lines[at], unfit});
      continue;
    }
    taken.accounts.push_back(r);
    taken.lines.push_back(lines[at]);
  }
  return taken;
}

// How many lines a list of what was not imported shows: a screenful on a
// terminal, so that a binary file named by mistake does not scroll all
// else away, and a short page elsewhere.
std::size_t screenful() {
  const int rows = error_terminal_rows();
  return rows >= 2 ? static_cast<std::size_t>(rows) : 20;
}

// Says the first of count items by say, as many as a screenful holds with
// the line that counts the rest, which ends in rest.
void say_at_most_a_screenful(std::size_t count, const std::function<void(std::size_t)>& say, const std::string& rest) {
  const std::size_t room = screenful();
  const std::size_t shown = count <= room ? count : room - 1;
  for (std::size_t i = 0; i < shown; ++i) say(i);
  if (shown < count) warn("... and %zu more %s", count - shown, rest.c_str());
}

// A name as a message shows it: control characters as \xHH, so that none
// reaches the terminal.
std::string shown_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out.append(hex);
  }
  return out;
}

// Clear passwords of an older file go in hashed, as a save would store them,
// on every core the start-up's hashing would use. false when one could not
// be hashed for lack of memory; hashed says how many there were.
bool hash_clear_passwords(const std::vector<userprofile*>& accounts, std::size_t& hashed) {
  std::vector<userprofile*> holders;
  std::vector<std::string> copies;
  for (userprofile* r : accounts) {
    if (is_password_token(r->user_password)) continue;
    holders.push_back(r);
    copies.push_back(r->user_password.str());
  }
  hashed = copies.size();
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
              read_users_records(input, name, list, why, false, nullptr, &lines);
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
  Importable taken = importable(database, list, lines);
  say_at_most_a_screenful(
      taken.untaken.size(),
      [&](std::size_t i) {
        const Untaken& u = taken.untaken[i];
        if (u.why == nullptr) {
          warn("%s line %ld is damaged; it is not imported", name.c_str(), u.line);
        } else {
          warn("%s line %ld holds %s, which the database cannot hold; it is not imported", name.c_str(), u.line, u.why);
        }
      },
      "lines of " + name + " not imported");
  const auto hashing = std::chrono::steady_clock::now();
  std::size_t hashed = 0;
  if (!hash_clear_passwords(taken.accounts, hashed)) {
    warn("not enough memory to hash the clear passwords of %s; nothing was imported", name.c_str());
    return false;
  }
  const std::chrono::duration<double> hashing_took = std::chrono::steady_clock::now() - hashing;
  long added = 0;
  std::vector<std::size_t> there;
  bool unsure = false;
  if (!database.import_accounts({taken.accounts.begin(), taken.accounts.end()}, added, there, unsure, why)) {
    if (unsure) {
      warn("could not learn whether %s was imported (%s); check with --export", name.c_str(), why.c_str());
    } else {
      warn("could not import %s (%s); nothing was imported", name.c_str(), why.c_str());
    }
    return false;
  }
  say_at_most_a_screenful(
      there.size(),
      [&](std::size_t i) {
        warn("%s line %ld: %s is already there; it is not imported", name.c_str(), taken.lines[there[i]],
             shown_name(taken.accounts[there[i]]->user_fname.view()).c_str());
      },
      "names already there");
  if (hashed > 0) {
    std::printf("%zu clear password%s hashed in %.1f s\n", hashed, hashed == 1 ? "" : "s", hashing_took.count());
  }
  const long left = static_cast<long>(there.size());
  std::printf("%ld account%s added, %ld name%s already there\n", added, added == 1 ? "" : "s", left,
              left == 1 ? " was" : "s were");
  // Every line not taken for what it holds was said; the status says so too.
  return taken.untaken.empty();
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
