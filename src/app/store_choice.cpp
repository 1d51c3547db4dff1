#include "app/store_choice.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "console/console.h"
#include "os/warn.h"
#include "stores/database/database_store.h"
#include "stores/users_file/file_store.h"
#include "stores/users_file/users_file.h"

const char* database_setting() {
  const char* database = std::getenv("ZANDORIK_DATABASE");
  return database != nullptr && *database != '\0' ? database : nullptr;
}

ProgressReport console_progress() {
  // Shared, as a ProgressReport is copied; the line goes once the task ends.
  auto line = std::make_shared<std::unique_ptr<Progress>>();
  return [line](const char* what, std::size_t done, std::size_t total) {
    // Made at a task's first report and dropped once done reaches total, so the next task gets a
    // new line with its own text and total.
    if (!*line) *line = std::make_unique<Progress>(what, total);
    if (done > 0) (*line)->update(done);
    if (done >= total) line->reset();
  };
}

std::unique_ptr<AccountStore> open_accounts_unread() {
  if (database_setting() != nullptr) return open_accounts(Unreadable::kSayAndOpen);
  return std::make_unique<FileStore>(kUsersFile, console_progress());
}

std::unique_ptr<AccountStore> open_accounts(Unreadable unreadable) {
  if (const char* database = database_setting()) {
    auto store = std::make_unique<DatabaseStore>(database);
    if (!store->open()) return nullptr;
    return store;
  }
  auto store = std::make_unique<FileStore>(kUsersFile, console_progress());
  std::string why;
  try {
    if (store->InitializeListing(why)) return store;
  } catch (const std::bad_alloc&) {
    warn("not enough memory to read %s; nothing was saved", kUsersFile);
    return nullptr;
  }
  // No accounts where there are some would tell their owners they have none.
  if (unreadable == Unreadable::kRefuse) {
    warn("cannot read %s (%s); the accounts cannot be opened", kUsersFile, why.c_str());
    return nullptr;
  }
  warn("cannot read %s (%s); it will not be saved over while it cannot be read", kUsersFile, why.c_str());
  return store;
}
