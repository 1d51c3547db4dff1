// Where the accounts live: the one seam between the commands and their
// storage, chosen once at start-up. Every change is one step whose checks are
// made against the freshest records at the moment it is stored, so that
// programs sharing the accounts never undo each other's changes; nothing is
// held locked while a person types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/userprofile.h"

// What a look-up found. Not found is kept apart from cannot tell.
enum class Found { kYes, kNo, kUnreachable };

// What a change did.
enum class Change {
  kDone,         // made and stored
  kRefused,      // its check failed against the freshest records; nothing changed
  kNoAccount,    // no account of that name; nothing changed
  kUnreachable,  // the store could not be reached; nothing changed
  kNotStored,    // the store was reached but could not keep it, said on standard error; nothing changed
  kUnconfirmed,  // sent, but whether it was stored could not be learnt, said on standard error
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Copies the first account named name, as the freshest records hold it.
  virtual Found find(std::string_view name, userprofile& account) = 0;

  // Adds account after every other; kRefused when its name is taken.
  virtual Change add(const userprofile& account) = 0;

  // Books count tickets of place at price; kRefused when the account already
  // holds a booking, that is a price that is not 0.
  virtual Change book(std::string_view name, std::string_view place, float price, int32_t count) = 0;

  // Clears the booking to "N/A", 0 and 0 and copies what it held into before;
  // kRefused when the account's place is none of tour_codes.
  virtual Change cancel(std::string_view name, const std::vector<std::string_view>& tour_codes,
                        userprofile& before) = 0;

  // Stores token as the password; kRefused unless the stored one is still
  // verified, the token the typed password was checked against.
  virtual Change set_password(std::string_view name, std::string_view verified, std::string_view token) = 0;

  // Writes the accounts back as they are, where the store is a file that a
  // password check rewrites; a store of single records has nothing to do.
  virtual void rewrite() = 0;
};

// Whether an account's booking stands in the way of a new one: a price that
// is not 0, where a price that is not a number is not 0 either.
inline bool holds_booking(const userprofile& account) { return !(account.ticket_price == 0); }

// Says on standard output that the accounts could not be reached, so the
// client knows nothing was changed; the store has said why on standard error.
void say_unreachable();

// Tells the client what became of a change that was not made: refused for
// kRefused and no_account for kNoAccount (nothing when null), and the store's
// trouble for kUnreachable and kNotStored, and that the client should look
// for kUnconfirmed. true, saying nothing, for kDone.
bool tell_change(Change result, const char* refused, const char* no_account = nullptr);

// The logged-in client's account, found by current_client. A store that
// cannot be reached has been said on standard output when this gives kUnreachable.
Found find_current_client(AccountStore& accounts, userprofile& account);
