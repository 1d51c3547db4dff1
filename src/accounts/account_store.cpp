#include "accounts/account_store.h"

#include <cstdio>

#include "accounts/login_state.h"

void say_unreachable() { std::puts("Sorry, the accounts cannot be reached right now; nothing was changed"); }

bool tell_change(Change result, const char* refused, const char* no_account) {
  switch (result) {
    case Change::kDone:
      return true;
    case Change::kRefused:
      if (refused != nullptr) std::puts(refused);
      break;
    case Change::kNoAccount:
      if (no_account != nullptr) std::puts(no_account);
      break;
    case Change::kUnreachable:
      say_unreachable();
      break;
    case Change::kNotStored:
      std::puts("Sorry, that cannot be done right now; nothing was changed");
      break;
    case Change::kUnconfirmed:
      // It may well have been made: a second try could do it twice.
      std::puts(
          "Sorry, the accounts did not confirm that in time; it may have been done, so check before trying again");
      break;
  }
  return false;
}

Found find_current_client(AccountStore& accounts, userprofile& account) {
  Found found = accounts.find(current_client, account);
  if (found == Found::kUnreachable) say_unreachable();
  return found;
}
