#include "accounts/account_commands.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "accounts/login_state.h"
#include "accounts/password.h"
#include "console/console.h"
#include "os/warn.h"

// A typed name is stored whole: no field is shorter than what a read gives.
static_assert(kMaxTyped <= kMaxField, "a typed text must fit its field");

namespace {

const char kNameTaken[] = "That email already exists";

// A password kept in the clear, from an older file or put into the database
// by hand, or as an older scheme's hash, is replaced by an Argon2id token at
// the first login that proves it. The client logged in rightly whatever
// becomes of that, so a failure is said on standard error only, and the next
// login tries again.
void replace_by_token(AccountStore& accounts, const std::string& name, const PasswordText& stored,
                      std::string_view typed) {
  const bool clear = !is_password_token(stored);
  try {
    const std::string token = hash_password(typed);
    switch (accounts.replace_by_token(name, stored.spelled().view(), token)) {
      case Change::kDone:
      case Change::kRefused:  // changed meanwhile elsewhere: that change stands
      case Change::kNoAccount:
        return;
      case Change::kUnconfirmed:
        // It may well be stored: the next login finds out, and tries again if need be.
        warn("%s", clear ? "a password kept in the clear was sent to be stored hashed at login, but whether it was "
                           "could not be learnt; the next login stores it hashed if it was not"
                         : "a password kept as an older scheme's hash was sent to be replaced by an Argon2id token "
                           "at login, but whether it was could not be learnt; the next login replaces it if it was "
                           "not");
        return;
      case Change::kUnreachable:
      case Change::kNotStored:
        break;
    }
    warn("%s", clear ? "a password kept in the clear could not be stored hashed at login; it stays so for now"
                     : "a password kept as an older scheme's hash could not be replaced by an Argon2id token at "
                       "login; it stays so for now");
  } catch (const std::bad_alloc&) {
    warn("%s", clear ? "not enough memory to replace a password kept in the clear by its hash at login; it stays so "
                       "for now"
                     : "not enough memory to replace a password kept as an older scheme's hash by an Argon2id token "
                       "at login; it stays so for now");
  }
}

// Says how long the account's logins are still held back, without a word on
// the password typed, which was not checked.
void say_held_back(int64_t seconds) {
  if (seconds < 60) {
    std::printf("Too many failed logins; try again in %lld second%s\n", static_cast<long long>(seconds),
                seconds == 1 ? "" : "s");
    return;
  }
  const long long minutes = static_cast<long long>((seconds + 59) / 60);
  std::printf("Too many failed logins; try again in %lld minute%s\n", minutes, minutes == 1 ? "" : "s");
}

// The client was told the password did not match whatever becomes of the
// count, since it did not; a count that could not be kept is the staff's to
// hear of, as it lets that many more guesses through.
void count_failure(AccountStore& accounts, const std::string& name) {
  LoginFailures failures;
  switch (accounts.count_login_failure(name, failures)) {
    case Change::kDone:
    case Change::kNoAccount:
    case Change::kRefused:
      return;
    case Change::kUnconfirmed:
    case Change::kUnreachable:
    case Change::kNotStored:
      break;
  }
  warn("the failed login of %s could not be counted; its guesses are not held back by it", name.c_str());
}

}  // namespace

void Adding_Client(AccountStore& accounts) {
  discard_pending_input();
  std::puts("Enter Username or Email");
  userprofile record;
  const std::string typed = read_word();
  record.user_fname = std::string(kept_name(typed));
  // Stored, such a name would be run as escape sequences by whatever shows
  // the users file or the ticket.
  for (char c : record.user_fname.view()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::puts("A user name cannot hold control characters");
      return;
    }
  }
  // Such a database would refuse the name as if it had gone away.
  if (accounts.needs_utf8_names() && !is_utf8(record.user_fname)) {
    std::puts("A user name must be UTF-8 text here");
    return;
  }
  userprofile existing;
  std::string taken;
  switch (find_typed(accounts, typed, taken, existing)) {
    case Found::kYes:
      std::puts(kNameTaken);
      return;
    case Found::kUnreachable:
      say_unreachable();
      return;
    case Found::kNo:
      break;
  }
  discard_pending_input();
  std::puts("Enter password");
  record.user_password = hash_password(read_password().view());
  record.user_place = "N/A";
  // Refused when another terminal took the name while the password was typed.
  tell_change(accounts.add(record), kNameTaken);
}

void login_client(AccountStore& accounts) {
  discard_pending_input();
  std::puts("\n");
  std::fputs("\t\tEnter Email/Username:\n\t\t", stdout);
  const std::string typed = read_word();
  discard_pending_input();
  std::fputs("\n\t\tEnter Password:\n\t\t", stdout);
  Secret client_password = read_password();

  // Only the first account of that name counts, so an unknown name costs no
  // hashing and a known one exactly one verification.
  userprofile record;
  std::string client_username;
  switch (find_typed(accounts, typed, client_username, record)) {
    case Found::kNo:
      std::puts("Sorry, no such user record was found");
      return;
    case Found::kUnreachable:
      say_unreachable();
      return;
    case Found::kYes:
      break;
  }
  // Read before the password is checked, and never told with its outcome,
  // so that a held-back login says nothing of the password. Failures that
  // cannot be read hold no one back: the store has said why, and every
  // client would be locked out by a fault of the staff's files otherwise.
  LoginFailures failures;
  if (accounts.login_failures(client_username, failures)) {
    const int64_t left = hold_left(failures);
    if (left > 0) {
      say_held_back(left);
      return;
    }
  }
  if (!password_matches(client_password.view(), record.user_password)) {
    // Counted before it is told, so that the client's next try finds it.
    count_failure(accounts, client_username);
    accounts.record(event_now(EventKind::kLoginFailed, client_username));
    std::puts("Password mismatch");
    return;
  }
  // A login changes no account, so one whose record fails still stands,
  // as sshd's does when its log cannot be written: the store has said so.
  accounts.record(event_now(EventKind::kLoggedIn, client_username));
  if (failures.count > 0 && accounts.clear_login_failures(client_username) != Change::kDone)
    warn("the failed logins of %s could not be cleared; they hold it back still", client_username.c_str());
  if (!is_argon2id_token(record.user_password))
    replace_by_token(accounts, client_username, record.user_password, client_password.view());
  currentwindow = login_system;
  current_client = client_username;
  std::puts("\n\t\tLogin successful!");
  wait_for_key();
}

void changing_pass(AccountStore& accounts) {
  discard_pending_input();
  std::puts("Enter your current password to continue:");
  Secret passcurr = read_password();
  userprofile record;
  if (find_current_client_or_say(accounts, record) != Found::kYes) return;
  if (!password_matches(passcurr.view(), record.user_password)) {
    // A wrong password changes nothing, but the accounts are written back
    // all the same, as after every password change.
    accounts.rewrite();
    return;
  }
  std::puts("Enter new password:");
  std::string token = hash_password(read_password().view());
  Change result = accounts.set_password(current_client, record.user_password.spelled().view(), token);
  // The client is told nothing of a password changed elsewhere meanwhile, as
  // of a wrong one; the log says which change stands.
  if (result == Change::kRefused) warn("the password was changed elsewhere meanwhile; that change stands");
  tell_change(result, nullptr);
}

void logout_client() {
  if (currentwindow == main_menu || current_client.empty()) {
    std::puts("You must be logged in to logout");
    return;
  }
  current_client.clear();
  currentwindow = main_menu;
  std::puts("You have been successfully logged out");
}
