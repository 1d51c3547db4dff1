// Which store holds the accounts, chosen once at start-up; the commands
// never know which it is.
#pragma once

#include <memory>

#include "accounts/account_store.h"
#include "accounts/progress.h"

// The value of ZANDORIK_DATABASE, or nullptr when it is not set or empty.
const char* database_setting();

// What a users file that exists but cannot be read does to the opening.
enum class Unreadable {
  // No store: the dialogue would tell every client there is no account.
  kRefuse,
  // A store that says so and saves nothing, for a command that checks.
  kSayAndOpen,
};

// Where the accounts live: the PostgreSQL database that ZANDORIK_DATABASE
// names with a libpq connection string, when it is set and not empty, and
// otherwise the users file in the working directory. Opens it: connects, or
// reads the file. nullptr, said on standard error, when it cannot be opened.
std::unique_ptr<AccountStore> open_accounts(Unreadable unreadable);

// As open_accounts, but a users file is not read until a look-up needs it:
// a command that reads only the history need not read every account first.
std::unique_ptr<AccountStore> open_accounts_unread();

// The console's progress line, for a store's long tasks.
ProgressReport console_progress();
