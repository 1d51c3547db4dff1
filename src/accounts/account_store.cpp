#include "accounts/account_store.h"

#include <cstdio>

#include "accounts/login_state.h"

void say_unreachable() { std::puts("Sorry, the accounts cannot be reached right now; nothing was changed"); }

Found find_current_client(AccountStore& accounts, userprofile& account) {
  Found found = accounts.find(current_client, account);
  if (found == Found::kUnreachable) say_unreachable();
  return found;
}
