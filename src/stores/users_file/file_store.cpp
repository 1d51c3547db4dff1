#include "stores/users_file/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "accounts/password.h"
#include "os/atomic_file.h"
#include "os/path.h"
#include "os/signal_hold.h"
#include "stores/users_file/users_file.h"

FileStore::FileStore(std::string path, ProgressReport progress)
    : path_(std::move(path)), progress_(std::move(progress)) {}

bool FileStore::locate(std::string& target, std::string& why) const {
  struct stat info;
  if (::lstat(path_.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    target = path_;
    return true;
  }
  char* resolved = realpath(path_.c_str(), nullptr);
  if (resolved == nullptr) {
    why = errno == ENOENT ? "it is a link to a file that does not exist"
                          : std::string("it is a link that cannot be followed: ") + std::strerror(errno);
    target = path_;
    return false;
  }
  target = resolved;
  std::free(resolved);
  return true;
}

UsersLock& FileStore::lock_beside(const std::string& target) {
  const std::string lock_path = target + ".lock";
  if (!lock_ || lock_->path() != lock_path) lock_ = std::make_unique<UsersLock>(lock_path, target);
  return *lock_;
}

void FileStore::reload(const ChangeCount& count, bool say_damaged) {
  std::string why;
  FileIdentity read;
  std::string target;
  UsersFileHandle file;
  const bool opened = locate(target, why) && open_users_file(target, file, why, &read);
  // The old records go before the new ones are read, so that a reload never
  // holds two lists: no caller keeps a record across it, only names that it
  // finds again. A file that cannot be opened keeps the old ones; one that
  // fails in the middle leaves what could be read, barred from saving.
  if (opened) list_ = ClientList();
  const bool whole = opened && read_users_records(file, target, list_, why, say_damaged);
  if (!read.exists && read.error == 0) read = identity_of(path_);
  ++reads_;
  seen_count_ = count;
  seen_file_ = read;
  if (!whole) {
    refused_because_ = "it could not be read: " + why;
    std::fprintf(stderr, "zandorik: cannot read %s (%s); it will not be saved over while it cannot be read\n",
                 base_name(path_).c_str(), why.c_str());
    return;
  }
  refused_because_.clear();
}

void FileStore::refresh() {
  std::string target, why;
  locate(target, why);
  // The counter first: a save that lands between the two reads then shows
  // as a change next time rather than being missed.
  ChangeCount count = lock_beside(target).read_count();
  if (count == seen_count_ && identity_of(path_) == seen_file_) return;
  reload(count, false);
}

void FileStore::WriteToFile(const std::string& target, const std::string& lock_error) {
  const std::string name = base_name(path_);
  std::string why;
  if (!refused_because_.empty()) {
    why = "saving is refused because " + refused_because_;
  } else if (!lock_error.empty()) {
    why = lock_error;
  } else if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    // A rename needs only the directory, so a file this user may not write
    // would be replaced all the same.
    why = std::string("this user may not write it: ") + std::strerror(errno);
  } else {
    // Under the lock no other program is saving: what is there is left by
    // one that was killed in the middle.
    AtomicFile::remove_leftovers(target);
    if (!write_users_file(target, list_.head, why)) {
      std::fprintf(stderr, "zandorik: could not save %s (%s); the change is kept in memory only\n", name.c_str(),
                   why.c_str());
      return;
    }
    seen_file_ = identity_of(path_);
    seen_count_ = lock_beside(target).advance(why);
    if (!seen_count_.known) {
      std::fprintf(stderr, "zandorik: saved %s, but the other programs may not see it at once (%s)\n", name.c_str(),
                   why.c_str());
    }
    return;
  }
  std::fprintf(stderr, "zandorik: could not save %s (%s); the change is kept in memory only\n", name.c_str(),
               why.c_str());
}

template <class CheckAndApply>
Change FileStore::change(CheckAndApply check_and_apply) {
  SignalHold hold;
  std::string target, why, lock_error;
  locate(target, why);
  UsersLock& lock = lock_beside(target);
  lock.acquire(lock_error);
  // Let go however the step ends, out of memory included.
  struct Release {
    UsersLock& lock;
    ~Release() { lock.release(); }
  } release{lock};
  refresh();
  Change result = check_and_apply();
  if (result == Change::kDone) WriteToFile(target, lock_error);
  return result;
}

void FileStore::InitializeListing() {
  std::string target, why;
  locate(target, why);
  reload(lock_beside(target).read_count(), true);

  // Hashing takes a tenth of a second a password, so it is done before the
  // lock is taken; the tokens then go to whichever records still hold the
  // same clear password when the change is made.
  if (list_.clear_passwords == 0) return;
  std::map<std::pair<std::string, std::string>, std::string> tokens;
  for (const userprofile* record = list_.head; record != nullptr; record = record->next) {
    if (is_account(*record) && !is_password_token(record->user_password))
      tokens.emplace(std::make_pair(record->user_fname.str(), record->user_password.str()), std::string());
  }
  std::vector<std::string_view> clear;
  for (const auto& [key, token] : tokens) clear.push_back(key.second);
  std::vector<std::string> made;
  hash_passwords(clear, made, "hashing the clear passwords of an older users file", progress_);
  std::size_t i = 0;
  for (auto& entry : tokens) entry.second = std::move(made[i++]);
  change([&] {
    bool replaced = false;
    for (userprofile* record = list_.head; record != nullptr; record = record->next) {
      if (!is_account(*record) || is_password_token(record->user_password)) continue;
      auto it = tokens.find({record->user_fname.str(), record->user_password.str()});
      if (it == tokens.end() || it->second.empty()) continue;
      record->user_password = it->second;
      replaced = true;
    }
    return replaced ? Change::kDone : Change::kRefused;
  });
}

Found FileStore::find(std::string_view name, userprofile& account) {
  refresh();
  const userprofile* record = list_.find(name);
  if (record == nullptr) return Found::kNo;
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

Change FileStore::cancel(std::string_view name, const std::vector<std::string_view>& tour_codes, userprofile& before) {
  return change([&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (std::find(tour_codes.begin(), tour_codes.end(), record->user_place.view()) == tour_codes.end())
      return Change::kRefused;
    copy_account(*record, before);
    record->user_place = "N/A";
    record->ticket_price = 0;
    record->user_numtick = 0;
    return Change::kDone;
  });
}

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
