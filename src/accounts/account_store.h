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

#include "accounts/history.h"
#include "accounts/userprofile.h"

// What a look-up found. Not found is kept apart from cannot tell.
enum class Found { kYes, kNo, kUnreachable };

// How many accounts hold a booking of one place, and how many tickets they
// hold between them. Counts are at most 2^31 - 1 a booking and a store holds
// far fewer than 2^64 accounts, so 128 bits hold any sum exactly.
__extension__ typedef __int128 Int128;
struct BookingTally {
  int64_t bookings = 0;
  Int128 tickets = 0;
};

// What tally_bookings counts: a tally for each place asked, at the same
// position; one of the accounts of every other place; and the names of the
// accounts whose ticket count is negative, which only a hand-edited record
// holds, in the order of registration and in no tally.
struct BookingTallies {
  std::vector<BookingTally> places;
  BookingTally other;
  std::vector<std::string> negative;
};

// What a change did.
enum class Change {
  kDone,         // made and stored
  kRefused,      // its check failed against the freshest records; nothing changed
  kNoAccount,    // no account of that name; nothing changed
  kUnreachable,  // the store could not be reached; nothing changed
  kNotStored,    // the store was reached but could not keep it, said on standard error; nothing changed
  kUnconfirmed,  // sent, but whether it was stored could not be learnt, said on standard error
};

// An account's failed logins in a row as the store holds them: how many,
// and how long ago the last of them was, by the store's own clock.
struct LoginFailures {
  int64_t count = 0;
  double seconds_since_last = 0;
};

// After this many failed logins in a row an account's logins are held back.
constexpr int64_t kFailuresBeforeHold = 5;
// The hold after the kFailuresBeforeHold-th failure, doubled with each
// further one up to kLongestHoldSeconds, as pam_faillock's unlock_time
// bounds its own.
constexpr int64_t kFirstHoldSeconds = 30;
constexpr int64_t kLongestHoldSeconds = 15 * 60;

// How long after its last failure an account with count failures in a row
// has its logins held back; 0 below kFailuresBeforeHold.
int64_t hold_seconds(int64_t count);
// How many seconds of failures' hold are left, rounded up; 0 when its logins
// are not held back now.
int64_t hold_left(const LoginFailures& failures);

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

  // Stores token, an Argon2id token of the same password, in place of old, a
  // password kept in the clear or an older scheme's hash; kRefused unless the
  // stored one is still old, so that a password changed meanwhile elsewhere
  // stands. REQUIRES: old is no Argon2id token.
  virtual Change replace_by_token(std::string_view name, std::string_view old, std::string_view token) = 0;

  // Stores token as the password whatever the stored one is, keeping the
  // booking: the agency's reset for a client who forgot the password.
  virtual Change reset_password(std::string_view name, std::string_view token) = 0;

  // Counts the accounts and their tickets by place into tallies. false, said
  // on standard error, when the store cannot be read.
  virtual bool tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) = 0;

  // The failed logins in a row of the account named name, as the store
  // holds them now; none for an account that has had none. false, said on
  // standard error, when they cannot be read.
  virtual bool login_failures(std::string_view name, LoginFailures& failures) = 0;

  // Counts one more failed login of name against the freshest count, the
  // time of it now, and gives the count it leaves in failures.
  virtual Change count_login_failure(std::string_view name, LoginFailures& failures) = 0;

  // Forgets name's failed logins: a login that succeeds, or the staff's
  // unlock. kDone too when there were none; the account itself is not
  // looked at.
  virtual Change clear_login_failures(std::string_view name) = 0;

  // Counts the accounts whose logins are held back now into held. false,
  // said on standard error, when the failures cannot be read.
  virtual bool count_held_back(int64_t& held) = 0;

  // Removes every account named name, and its failed logins, so that the
  // name is free again; removed receives the first as it was. kNoAccount
  // when there is none.
  virtual Change remove_account(std::string_view name, userprofile& removed) = 0;

  // Records an event that changes no account, a login or a failed one, in
  // the history. false, said on standard error in one line, when it could
  // not be recorded. Every change records its own event in the same step,
  // and is not made when that cannot be recorded.
  virtual bool record(const HistoryEvent& event) = 0;

  // Hands each recorded event of the account name, or of every account
  // when name is empty, at or after since (as since_of() makes it; "" for
  // any time), to each, oldest first. false, said on standard error in one
  // line, when the history cannot be read.
  virtual bool list_history(std::string_view name, std::string_view since, const EventSink& each) = 0;

  // Whether the store refuses user names that are not UTF-8 text.
  virtual bool needs_utf8_names() const { return false; }

  // Whether the last look-up read every record, so that an account it did
  // not find is truly not there; false while some records cannot be read.
  virtual bool read_whole() const { return true; }

  // Whether the last look-up found the store there at all; false for a
  // users file that does not exist, which holds no accounts yet.
  virtual bool exists() const { return true; }
};

// Whether an account's booking stands in the way of a new one: a price that
// is not 0, where a price that is not a number is not 0 either. A booking
// shown to the client asks more: a place and a count as well.
inline bool bars_new_booking(const userprofile& account) { return !(account.ticket_price == 0); }

// Whether text is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong form, no surrogate, nothing beyond U+10FFFF, as a
// database that keeps UTF-8 checks it.
bool is_utf8(std::string_view text);

// name as an account keeps it, in every store: a name that fills the
// longest field, as a longer one typed is cut to, and is UTF-8 but for a
// last character that the cut left short, loses that part, so that a name
// typed in UTF-8 stays UTF-8; any other name is kept byte for byte.
std::string_view kept_name(std::string_view name);

// Copies the account that a name typed names into account, and its name into
// name: for a typed name that kept_name() shortens, the first account an
// older version registered under typed itself, cut flat in the middle of a
// character, so that it still logs in and keeps its name taken even once the
// kept name is registered too; else the first of the name as kept. name is
// the kept one when neither is found.
Found find_typed(AccountStore& accounts, std::string_view typed, std::string& name, userprofile& account);

// Says on standard output that the accounts could not be reached, so the
// client knows nothing was changed; the store has said why on standard error.
void say_unreachable();

// Tells the client what became of a change that was not made: refused for
// kRefused and no_account for kNoAccount (nothing when null), and the store's
// trouble for kUnreachable and kNotStored, and that the client should look
// for kUnconfirmed. true, saying nothing, for kDone.
bool tell_change(Change result, const char* refused, const char* no_account = nullptr);

// Copies the logged-in client's account, the first named current_client.
// Prints nothing.
Found find_current_client(AccountStore& accounts, userprofile& account);

// As find_current_client, and on kUnreachable says so on standard output, so
// that a command has only to end.
Found find_current_client_or_say(AccountStore& accounts, userprofile& account);
