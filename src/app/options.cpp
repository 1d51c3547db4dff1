#include "app/options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "accounts/password.h"
#include "app/report.h"
#include "app/store_choice.h"
#include "app/transfer.h"
#include "console/console.h"
#include "os/env.h"
#include "os/warn.h"
#include "stores/database/database_store.h"
#include "tours/ticket_file.h"

namespace {

const char kUsage[] =
    "Usage: zandorik                        the program, at this terminal\n"
    "       zandorik --reset-password NAME  a new password for NAME, the booking kept\n"
    "       zandorik --unlock NAME          lets NAME log in again after failed logins\n"
    "       zandorik --remove-account NAME  removes the account NAME, asking first\n"
    "       zandorik --report [--csv]       bookings, tickets and revenue per package\n"
    "       zandorik --history [--since DATE] [--csv] [NAME]\n"
    "                                       the events of NAME, or of every account,\n"
    "                                       oldest first, since DATE (2027-01-03)\n"
    "       zandorik --import FILE          imports a users file into the database\n"
    "       zandorik --export FILE          exports the database to a users file\n"
    "       zandorik -h | --help            this usage\n"
    "       zandorik -V | --version         the version, its copyright and licence\n"
    "With any of them, -C DIR or --directory DIR first enters DIR, so that users.txt,\n"
    "the tickets and a FILE are taken from there; a DIR that cannot be entered is\n"
    "said in one line, with status 2.\n"
    "A FILE of - is standard input or output. The accounts live in users.txt in the\n"
    "working directory, or, when ZANDORIK_DATABASE holds a libpq connection string,\n"
    "in that PostgreSQL database.\n";

const char kVersion[] =
    "zandorik " ZANDORIK_VERSION
    "\n"
    "Copyright (C) 2026-2027 The ZANDORIK team\n"
    "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

int usage_error() {
  std::fputs(kUsage, stderr);
  return 2;
}

// What the command printed must have reached standard output: a help or a
// version that went nowhere was not given.
int flushed(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  warn("cannot write to standard output (%s)", std::strerror(error));
  return 1;
}

// Runs body on the database that ZANDORIK_DATABASE names.
int with_database(const char* option, bool (*body)(DatabaseStore&, const std::string&), const char* file) {
  const char* database = database_setting();
  if (database == nullptr) {
    warn("%s needs ZANDORIK_DATABASE, a libpq connection string for the accounts database", option);
    return 2;
  }
  DatabaseStore store(database);
  if (!store.open()) return 1;
  return body(store, file) ? 0 : 1;
}

// Prints prompt and reads one line as a password, not echoed on a terminal.
Secret ask_password(const char* prompt, bool& ended) { return read_password_line(prompt, ended); }

int refuse_reset(const char* name, const char* why) {
  warn("%s; the password of %s was not changed", why, name);
  return 1;
}

int reset_password(const char* name) {
  std::unique_ptr<AccountStore> accounts = open_accounts(Unreadable::kSayAndOpen);
  if (!accounts) return 1;
  // Found as a name typed in the dialogue is, so that it names that account.
  std::string kept;
  userprofile account;
  switch (find_typed(*accounts, name, kept, account)) {
    case Found::kNo:
      return refuse_reset(name, "there is no such account");
    case Found::kUnreachable:
      // A users file that could not all be read is no answer.
      if (!accounts->read_whole()) return refuse_reset(name, "the accounts cannot be read");
      return refuse_reset(name, "the accounts cannot be reached");
    case Found::kYes:
      break;
  }
  std::printf("Resetting the password of %s\n", name);
  bool ended = false;
  Secret first = ask_password("New password: ", ended);
  if (ended) return refuse_reset(name, "the input ended before the new password was given");
  if (first.view().empty()) return refuse_reset(name, "a password cannot be empty");
  Secret second = ask_password("Retype the new password: ", ended);
  if (ended) return refuse_reset(name, "the input ended before the new password was given again");
  if (first.view() != second.view()) return refuse_reset(name, "the two passwords differ");
  std::string token;
  try {
    token = hash_password(first.view());
  } catch (const std::bad_alloc&) {
    return refuse_reset(name, "there is not enough memory to hash the password");
  }
  switch (accounts->reset_password(kept, token)) {
    case Change::kDone:
      std::printf("The password of %s is reset; its booking is kept\n", name);
      return 0;
    case Change::kNoAccount:
    case Change::kRefused:
      return refuse_reset(name, "the account was removed meanwhile");
    case Change::kUnconfirmed:
      // Not "not changed": it may have been.
      warn("the password of %s may or may not be reset; try it at a login", name);
      return 1;
    case Change::kUnreachable:
    case Change::kNotStored:
      break;
  }
  // The store has said why.
  return refuse_reset(name, "the change could not be stored");
}

// Prints the events of name, or of every account; a name that no account
// holds nor ever held is said, with status 1.
int history(const char* name, const std::string& since, bool csv) {
  std::unique_ptr<AccountStore> accounts = open_accounts_unread();
  if (!accounts) return 1;
  const std::string kept = name == nullptr ? std::string() : std::string(kept_name(name));
  long events = 0;
  if (csv) std::fputs(kHistoryCsvHeader, stdout);
  const bool read = accounts->list_history(kept, since, [&](const HistoryEvent& event) {
    ++events;
    std::fputs((csv ? csv_row(event) : listing_line(event)).c_str(), stdout);
  });
  if (!read) return 1;
  if (name != nullptr && events == 0) {
    userprofile account;
    std::string found;
    switch (find_typed(*accounts, name, found, account)) {
      case Found::kNo:
        // Without a since, no event at all: no such account ever was.
        if (since.empty()) {
          warn("there never was an account named %s", kept.c_str());
          return 1;
        }
        break;
      case Found::kUnreachable:
        return 1;
      case Found::kYes:
        break;
    }
    if (!csv) std::printf("No event of %s is recorded%s\n", kept.c_str(), since.empty() ? "" : " since then");
  }
  return flushed(0);
}

// Opens the accounts for a staff's command on the account that name names,
// found as a name typed in the dialogue is found, into kept and account;
// nullptr, said with what was not done, when they cannot be opened or
// there is no such account or the accounts cannot tell.
std::unique_ptr<AccountStore> open_for_staff(const char* name, std::string& kept, userprofile& account,
                                             const char* not_done) {
  std::unique_ptr<AccountStore> accounts = open_accounts(Unreadable::kSayAndOpen);
  if (!accounts) return nullptr;
  switch (find_typed(*accounts, name, kept, account)) {
    case Found::kYes:
      return accounts;
    case Found::kNo:
      warn("there is no such account; %s %s", name, not_done);
      break;
    case Found::kUnreachable:
      warn("the accounts cannot be %s; %s %s", accounts->read_whole() ? "reached" : "read", name, not_done);
      break;
  }
  return nullptr;
}

int unlock(const char* name) {
  const char kNotDone[] = "was not unlocked";
  std::string kept;
  userprofile account;
  std::unique_ptr<AccountStore> accounts = open_for_staff(name, kept, account, kNotDone);
  if (!accounts) return 1;
  if (accounts->clear_login_failures(kept) != Change::kDone) {
    warn("the failed logins could not be cleared; %s %s", name, kNotDone);
    return 1;
  }
  // The failures are cleared whether or not their clearing is recorded:
  // the store has said so.
  accounts->record(event_now(EventKind::kUnlocked, kept));
  std::printf("The failed logins of %s are cleared; it may log in again\n", name);
  return 0;
}

// What the account holds, as the staff read it before they confirm.
std::string booking_of(const userprofile& account) {
  if (!bars_new_booking(account)) return "no booking";
  char text[160];
  std::snprintf(text, sizeof text, "%d ticket%s of %s at P %f each", static_cast<int>(account.user_numtick),
                account.user_numtick == 1 ? "" : "s", account.user_place.str().c_str(),
                static_cast<double>(account.ticket_price));
  return text;
}

int remove_account(const char* name) {
  const char kNotDone[] = "was not removed";
  std::string kept;
  userprofile account;
  std::unique_ptr<AccountStore> accounts = open_for_staff(name, kept, account, kNotDone);
  if (!accounts) return 1;
  std::printf("The account of %s holds %s\n", name, booking_of(account).c_str());
  bool ended = false;
  const std::string again = read_answer_line("Type the name again to remove it: ", ended);
  if (ended) {
    warn("the input ended before the name was typed again; %s %s", name, kNotDone);
    return 1;
  }
  if (again != name) {
    warn("the name typed again differs; %s %s", name, kNotDone);
    return 1;
  }
  userprofile removed;
  switch (accounts->remove_account(kept, removed)) {
    case Change::kDone:
      break;
    case Change::kNoAccount:
    case Change::kRefused:
      warn("the account was removed meanwhile; %s %s", name, kNotDone);
      return 1;
    case Change::kUnconfirmed:
      warn("%s may or may not be removed; look for it with --remove-account again", name);
      return 1;
    case Change::kUnreachable:
    case Change::kNotStored:
      // The store has said why.
      warn("the removal could not be stored; %s %s", name, kNotDone);
      return 1;
  }
  std::printf("The account of %s is removed, with %s\n", name, booking_of(removed).c_str());
  // The client's own copy of a booking is theirs: the staff decide.
  const std::string ticket = ticket_file_name(kept);
  struct stat info;
  if (env().stat(ticket.c_str(), &info) == 0) std::printf("Its ticket file is left where it is: %s\n", ticket.c_str());
  return 0;
}

int report(bool csv) {
  std::unique_ptr<AccountStore> accounts = open_accounts(Unreadable::kSayAndOpen);
  if (!accounts) return 1;
  return print_report(*accounts, csv) ? 0 : 1;
}

// The options that have a short form are numbered by it.
enum Command {
  kNone,
  kHelp = 'h',
  kShowVersion = 'V',
  kDirectory = 'C',
  kImport = 256,
  kExport,
  kResetPassword,
  kUnlock,
  kRemoveAccount,
  kReport,
  kCsv,
  kHistory,
  kSince,
};

const char kShortOptions[] = "+hVC:";

const struct option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kShowVersion},
    {"directory", required_argument, nullptr, kDirectory},
    {"import", required_argument, nullptr, kImport},
    {"export", required_argument, nullptr, kExport},
    {"reset-password", required_argument, nullptr, kResetPassword},
    {"unlock", required_argument, nullptr, kUnlock},
    {"remove-account", required_argument, nullptr, kRemoveAccount},
    {"report", no_argument, nullptr, kReport},
    {"csv", no_argument, nullptr, kCsv},
    {"history", no_argument, nullptr, kHistory},
    {"since", required_argument, nullptr, kSince},
    {nullptr, 0, nullptr, 0},
};

// REQUIRES: command is not kNone. The table's end entry also has the value 0, and its name is
// null.
const char* option_name(int command) {
  for (const struct option& option : kOptions)
    if (option.val == command) return option.name;
  return "";
}

// As git, make and tar have -C: each one entered from where the one before
// it left, before anything is opened.
bool enter(const char* directory) {
  if (chdir(directory) == 0) return true;
  const int error = errno;
  warn("cannot change to directory %s: %s", directory, std::strerror(error));
  return false;
}

}  // namespace

int run_options(int argc, char** argv) {
  // getopt_long names the program by argv[0], which may be any path.
  std::vector<char*> args(argv, argv + argc);
  char program_name[] = "zandorik";
  args[0] = program_name;
  int command = kNone;
  bool csv = false;
  bool moved = false;
  const char* since = nullptr;
  const char* value = nullptr;
  optind = 0;
  opterr = 1;
  // "+": the first word that is no option ends them, as it is a stray one.
  for (int got; (got = getopt_long(argc, args.data(), kShortOptions, kOptions, nullptr)) != -1;) {
    if (got == '?') return usage_error();
    if (got == kDirectory) {
      if (!enter(optarg)) return 2;
      moved = true;
      continue;
    }
    if (got == kCsv) {
      csv = true;
      continue;
    }
    if (got == kSince) {
      since = optarg;
      continue;
    }
    if (command != kNone) {
      warn("one command at a time, not both --%s and --%s", option_name(command), option_name(got));
      return usage_error();
    }
    command = got;
    value = optarg;
  }
  // --history takes the one name after the options, if any.
  const char* name = nullptr;
  if (command == kHistory && optind + 1 == argc) name = args[static_cast<std::size_t>(optind++)];
  if (optind < argc) {
    warn("unexpected argument '%s'", args[static_cast<std::size_t>(optind)]);
    return usage_error();
  }
  if (command == kNone && !csv && since == nullptr && moved) return kRunDialogue;
  if (command == kNone && !csv && since == nullptr) {
    // Only a lone "--" gets here: it ends options that were never given.
    warn("no command before '--'; zandorik alone runs the program");
    return usage_error();
  }
  if (csv && command != kReport && command != kHistory) {
    warn("--csv goes with --report or --history only");
    return usage_error();
  }
  std::string from;
  if (since != nullptr && command != kHistory) {
    warn("--since goes with --history only");
    return usage_error();
  }
  if (since != nullptr && !since_of(since, from)) {
    warn("cannot read the date '%s'; give it as 2027-01-03 or 2027-01-03T14:20:17", since);
    return usage_error();
  }
  switch (command) {
    case kHelp:
      std::fputs(kUsage, stdout);
      return flushed(0);
    case kShowVersion:
      std::fputs(kVersion, stdout);
      return flushed(0);
    case kImport:
      return with_database("--import", import_file, value);
    case kExport:
      return with_database("--export", export_file, value);
    case kResetPassword:
      return reset_password(value);
    case kUnlock:
      return unlock(value);
    case kRemoveAccount:
      return remove_account(value);
    case kReport:
      return report(csv);
    case kHistory:
      return history(name, from, csv);
    default:
      return usage_error();
  }
}
