// Which store holds the accounts, chosen once at start-up; the commands
// never know which it is.
#pragma once

#include <memory>

#include "accounts/account_store.h"
#include "accounts/progress.h"

// The value of ZANDORIK_DATABASE, or nullptr when it is not set or empty.
const char* database_setting();

// Where the accounts live: the PostgreSQL database that ZANDORIK_DATABASE
// names with a libpq connection string, when it is set and not empty, and
// otherwise the users file in the working directory. Opens it: connects, or
// reads the file. nullptr, said on standard error, when it cannot be opened.
std::unique_ptr<AccountStore> open_accounts();

// The console's progress line, for a store's long tasks.
ProgressReport console_progress();
