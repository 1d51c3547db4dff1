#include "accounts/account_store.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "accounts/database_store.h"
#include "accounts/file_store.h"
#include "accounts/login_state.h"
#include "accounts/users_file.h"

const char* database_setting() {
  const char* database = std::getenv("ZANDORIK_DATABASE");
  return database != nullptr && *database != '\0' ? database : nullptr;
}

std::unique_ptr<AccountStore> open_accounts() {
  if (const char* database = database_setting()) {
    auto store = std::make_unique<DatabaseStore>(database);
    if (!store->open()) return nullptr;
    return store;
  }
  auto store = std::make_unique<FileStore>(kUsersFile);
  try {
    store->InitializeListing();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zandorik: not enough memory to read %s; nothing was saved\n", kUsersFile);
    return nullptr;
  }
  return store;
}

void say_unreachable() { std::puts("Sorry, the accounts cannot be reached right now; nothing was changed"); }

Found find_current_client(AccountStore& accounts, userprofile& account) {
  Found found = accounts.find(current_client, account);
  if (found == Found::kUnreachable) say_unreachable();
  return found;
}
