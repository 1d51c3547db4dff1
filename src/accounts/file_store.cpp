/*
 * Keeps a client list in memory in step with a users file that other programs may also save.
 * Lookups call refresh first, which reloads only when the file or its change counter has moved.
 * Edits go through change, which locks, refreshes, runs a check-and-apply callback on the list and
 * saves when that answers kDone. seen_count_ and seen_file_ record which state of the file was
 * last read or written, and refused_because_ blocks saving after a failed read.
 */
#include "accounts/file_store.h"

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "accounts/password.h"
#include "accounts/users_file.h"
#include "tours/catalogue.h"

namespace {

// The part after the last slash, for messages: "data/users" gives "users", and a path without a
// slash comes back whole.
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The initialiser of lock_ reads path_, so path_ must be declared before lock_ in the class.
FileStore::FileStore(std::string path) : path_(std::move(path)), lock_(path_ + ".lock", path_) {}

// The caller reads count before calling, so it is never newer than the contents read here.
void FileStore::reload(const ChangeCount& count, bool say_damaged) {
  ClientList fresh;
  std::string why;
  FileIdentity read;
  bool whole = read_users_file(path_, fresh, why, say_damaged, &read);
  ++reads_;
  // Recorded even when the read fails, so an unchanged unreadable file is not read again at every
  // refresh.
  seen_count_ = count;
  seen_file_ = read;
  if (!whole) {
    // What could be read is kept only when there was nothing before it.
    if (list_.head == nullptr) list_ = std::move(fresh);
    refused_because_ = "it could not be read: " + why;
    std::fprintf(stderr, "zandorik: cannot read %s (%s); it will not be saved over while it cannot be read\n",
                 base_name(path_).c_str(), why.c_str());
    return;
  }
  list_ = std::move(fresh);
  refused_because_.clear();
}

void FileStore::refresh() {
  // The counter first: a save that lands between the two reads then shows
  // as a change next time rather than being missed.
  ChangeCount count = lock_.read_count();
  if (count == seen_count_ && identity_of(path_) == seen_file_) return;
  reload(count, false);
}

// Failures go to stderr and are not returned, so change still answers kDone for an edit that lives
// only in list_.
void FileStore::WriteToFile(const std::string& lock_error) {
  const std::string name = base_name(path_);
  std::string why;
  if (!refused_because_.empty()) {
    why = "saving is refused because " + refused_because_;
  } else if (!lock_error.empty()) {
    why = lock_error;
  } else if (write_users_file(path_, list_.head, why)) {
    // Noting our own save here keeps the next refresh from reloading it.
    seen_file_ = identity_of(path_);
    seen_count_ = lock_.advance(why);
    if (!seen_count_.known) {
      std::fprintf(stderr, "zandorik: saved %s, but the other programs may not see it at once (%s)\n", name.c_str(),
                   why.c_str());
    }
    return;
  }
  std::fprintf(stderr, "zandorik: could not save %s (%s); the change is kept in memory only\n", name.c_str(),
               why.c_str());
}

// The refresh happens under the lock, so the callback checks the newest records. It must leave the
// list untouched unless it returns kDone, since nothing else is saved. A failed acquire does not
// stop the edit; WriteToFile reports it.
template <class CheckAndApply>
Change FileStore::change(CheckAndApply check_and_apply) {
  std::string lock_error;
  lock_.acquire(lock_error);
  refresh();
  Change result = check_and_apply();
  if (result == Change::kDone) WriteToFile(lock_error);
  lock_.release();
  return result;
}

void FileStore::InitializeListing() {
  reload(lock_.read_count(), true);

  // Hashing takes a tenth of a second a password, so it is done before the
  // lock is taken; the tokens then go to whichever records still hold the
  // same clear password when the change is made.
  if (list_.clear_passwords == 0) return;
  // Keyed by name and password together, so two accounts sharing a password still get separate
  // salts.
  std::map<std::pair<std::string, std::string>, std::string> tokens;
  for (const userprofile* record = list_.head; record != nullptr; record = record->next) {
    if (!is_account(*record) || is_password_token(record->user_password)) continue;
    std::string& token = tokens[{record->user_fname.str(), record->user_password.str()}];
    if (token.empty()) token = hash_password(record->user_password);
  }
  change([&] {
    bool replaced = false;
    for (userprofile* record = list_.head; record != nullptr; record = record->next) {
      if (!is_account(*record) || is_password_token(record->user_password)) continue;
      auto it = tokens.find({record->user_fname.str(), record->user_password.str()});
      if (it == tokens.end() || it->second.empty()) continue;
      record->user_password = it->second;
      replaced = true;
    }
    // kRefused here only means that no record changed, which skips the save.
    return replaced ? Change::kDone : Change::kRefused;
  });
}

Found FileStore::find(std::string_view name, userprofile& account) {
  refresh();
  const userprofile* record = list_.find(name);
  if (record == nullptr) return Found::kNo;
  // Copied out because a later reload replaces the list and its records.
  copy_account(*record, account);
  return Found::kYes;
}

Change FileStore::add(const userprofile& account) {
  return change([&] {
    if (list_.find(account.user_fname) != nullptr) return Change::kRefused;
    userprofile* record = list_.records.make();
    copy_account(account, *record);
    list_.append(record);
    return Change::kDone;
  });
}

Change FileStore::book(std::string_view name, std::string_view place, float price, int32_t count) {
  return change([&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (holds_booking(*record)) return Change::kRefused;
    record->user_place = place;
    record->ticket_price = price;
    record->user_numtick = count;
    return Change::kDone;
  });
}

// before is filled only when the answer is kDone, and before the booking is cleared.
Change FileStore::cancel(std::string_view name, userprofile& before) {
  return change([&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (!is_tour_code(record->user_place)) return Change::kRefused;
    copy_account(*record, before);
    record->user_place = "N/A";
    record->ticket_price = 0;
    record->user_numtick = 0;
    return Change::kDone;
  });
}

// verified is the stored text the caller checked against, not what the user typed.
Change FileStore::set_password(std::string_view name, std::string_view verified, std::string_view token) {
  return change([&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    // Changed meanwhile by someone who knew the password: theirs stands.
    if (record->user_password != verified) return Change::kRefused;
    record->user_password = token;
    return Change::kDone;
  });
}

void FileStore::rewrite() {
  change([] { return Change::kDone; });
}
