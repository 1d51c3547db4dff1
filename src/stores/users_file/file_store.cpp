#include "stores/users_file/file_store.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/password.h"
#include "os/atomic_file.h"
#include "os/env.h"
#include "os/path.h"
#include "os/warn.h"
#include "stores/users_file/users_file.h"

FileStore::FileStore(std::string path, ProgressReport progress)
    : path_(std::move(path)), progress_(std::move(progress)) {}

bool FileStore::locate(std::string& target, std::string& why) const { return resolve_link(path_, target, why); }

UsersLock& FileStore::lock_beside(const std::string& target) {
  const std::string lock_path = target + ".lock";
  if (!lock_ || lock_->path() != lock_path) lock_ = std::make_unique<UsersLock>(lock_path, target);
  return *lock_;
}

UsersHistory& FileStore::history_beside(const std::string& target) {
  const std::string path = history_path_of(target);
  if (!history_ || history_->path() != path) history_ = std::make_unique<UsersHistory>(path, target);
  return *history_;
}

namespace {

// Whether two identities name one version of a file: the same inode, of the
// same size, last written at the same time. Another's chmod is no edit.
bool same_version(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

double seconds_since(const struct timespec& then) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// Whether the version read held still while it was read. Another program's
// save puts a new file in its place and leaves the one read whole: that
// one is a version all the same, and the next look reads the new one. Only
// an edit in place, which changes its size or its time, tears it.
bool held_still(const UsersFileHandle& file, const std::string& target, const FileIdentity& read) {
  if (file.fd < 0) return identity_of(target) == read;  // none then: none now?
  struct stat now {};
  return env().fstat(file.fd, &now) == 0 && same_version(identity_of(now), read);
}

}  // namespace

bool FileStore::read_steady(const std::string& target, std::string& why, Reload purpose, FileIdentity& read) {
  // One that edits the file in place while it is read shows a torn file: a
  // version that was never whole. It is read again until it holds still.
  for (int attempt = 1;; ++attempt) {
    why.clear();
    UsersFileHandle file;
    const bool opened = open_users_file(target, file, why, &read);
    // The old records go before the new ones are read, so that a reload
    // never holds two lists: no caller keeps a record across it, only names
    // that it finds again. A file that cannot be opened keeps the old ones,
    // unless they hold a change that was never stored; one that fails in
    // the middle leaves what could be read, barred from saving.
    if (opened || purpose == Reload::kAfterUnstoredChange) list_ = ClientList();
    if (!opened) return false;
    // Until the read ends whole, the list is no version of the file: one cut
    // short, out of memory, is read again at the next look.
    seen_file_.error = -1;
    const bool whole = read_users_records(file, target, list_, why, purpose == Reload::kAtStartUp);
    if (why != kChangedWhileRead && held_still(file, target, read)) return whole;
    if (attempt == kReadAttempts) {
      why = "it kept changing while it was read; edit it only while no program runs";
      return false;
    }
    // Read again at once, and it may well be caught between the emptying
    // and the writing: the editor is given a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt));
  }
}

namespace {

// Whether some program holds target open for writing: a read lease, which
// the kernel grants only on a file no one has open for writing, is taken
// and given back at once. false where that cannot be learnt (a file of
// another owner, a file system without leases): the time alone tells then.
bool open_for_writing(const std::string& target) {
  const int fd = open_retrying(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int leased = env().fcntl(fd, F_SETLEASE, F_RDLCK);
  const bool writers = leased != 0 && errno == EAGAIN;
  if (leased == 0) env().fcntl(fd, F_SETLEASE, F_UNLCK);
  env().close(fd);
  return writers;
}

}  // namespace

bool FileStore::written_by_another_hand(const std::string& target, FileIdentity& now) {
  UsersLock& lock = lock_beside(target);
  // The counter read on both sides of the look, so that a save that lands
  // meanwhile shows as one, and is not taken for another hand's writing.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ChangeCount before = lock.read_count();
    now = identity_of(target);
    const ChangeCount after = lock.read_count();
    // A read that caught the record half rewritten differs from the next.
    if (!(before == after) || before.saved.exists != after.saved.exists || !same_version(before.saved, after.saved))
      continue;
    if (!after.known || !after.saved.exists || !now.exists || same_version(now, after.saved)) return false;
    // Another program between its rename and its record of it: its save,
    // whole, is landing. Under this program's own lock none is.
    return lock.held() || !lock.held_elsewhere();
  }
  return false;  // saves keep landing: programs' own
}

bool FileStore::settled(const std::string& target, std::string& why) {
  FileIdentity now;
  if (!written_by_another_hand(target, now)) return true;
  // Not what the last save put in place: a backup copied back, or an editor
  // that saves in place, which leave the file empty or short for a moment.
  // Read then, it would be saved back short: it is read once no one holds
  // it open for writing, where that can be learnt, and it has held still
  // for a while, by its time, or by watching it where its time is ahead of
  // this machine's clock.
  const auto started = std::chrono::steady_clock::now();
  auto still_since = started;
  for (;;) {
    const auto at = std::chrono::steady_clock::now();
    const bool quiet =
        seconds_since(now.mtime) >= kStillFor || at - still_since >= std::chrono::duration<double>(kStillFor);
    if (quiet && !open_for_writing(target)) break;
    if (at - started >= std::chrono::duration<double>(kLongestEdit)) {
      why = "it keeps being written by another program than this one";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FileIdentity later = identity_of(target);
    if (later != now) {
      // A program's save since put a whole file in its place.
      if (!written_by_another_hand(target, later)) return true;
      still_since = std::chrono::steady_clock::now();
    }
    now = later;
    if (!now.exists) return true;
  }
  if (!same_version(now, edit_said_)) {
    warn("%s was written by another program than this one since the last save; it is taken as it now stands",
         base_name(path_).c_str());
    edit_said_ = now;
  }
  return true;
}

bool FileStore::reload(const std::string& target, const ChangeCount& count, Reload purpose, std::string& why) {
  FileIdentity read;
  // A link that leads nowhere is said, not taken for a file not made yet.
  std::string now;
  const bool located = locate(now, why);
  if (!located && purpose == Reload::kAfterUnstoredChange) list_ = ClientList();
  const bool whole = located && settled(target, why) && read_steady(target, why, purpose, read);
  if (!read.exists && read.error == 0) read = identity_of(path_);
  ++reads_;
  seen_count_ = count;
  seen_file_ = read;
  if (!whole) {
    // Read again at the next look: a fault that passes changes nothing a
    // stat shows. The same reason is said once.
    seen_file_.error = -1;
    const std::string because = "it could not be read: " + why;
    const bool said = because == refused_because_;
    refused_because_ = because;
    // The failure that led here was said; one at start-up is the caller's.
    if (purpose != Reload::kForLookUp || said) return false;
    warn("cannot read %s (%s); it will not be saved over while it cannot be read", base_name(path_).c_str(),
         why.c_str());
    return false;
  }
  refused_because_.clear();
  return true;
}

void FileStore::refresh() {
  std::string target, why;
  locate(target, why);
  refresh_at(target);
}

void FileStore::refresh_at(const std::string& target) {
  // The counter first: a save that lands between the two reads then shows
  // as a change next time rather than being missed.
  ChangeCount count = lock_beside(target).read_count();
  if (count == seen_count_ && identity_of(path_) == seen_file_) return;
  std::string why;
  reload(target, count, Reload::kForLookUp, why);
}

bool FileStore::lock_target(std::string& target, std::string& why) {
  for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
    if (!locate(target, why)) return false;
    UsersLock& lock = lock_beside(target);
    if (!lock.acquire(why)) return false;
    // A link re-pointed while this program waited leads to a file whose
    // lock it does not hold, and the file it held the lock of is no longer
    // the users file: start over on the one it leads to now.
    std::string now;
    if (locate(now, why) && now == target) return true;
    lock.release();
  }
  why = "it keeps being pointed at another file";
  return false;
}

bool FileStore::WriteToFile(const std::string& target, std::string& why, const HistoryEvent* event) {
  std::string now;
  if (!refused_because_.empty()) {
    why = "saving is refused because " + refused_because_;
    return false;
  }
  if (!locate(now, why)) return false;
  if (now != target) {
    why = "it was pointed at another file meanwhile";
    return false;
  }
  if (env().access_for_writing(target.c_str()) != 0 && errno != ENOENT) {
    // A rename needs only the directory, so a file this user may not write
    // would be replaced all the same.
    why = std::string("this user may not write it: ") + std::strerror(errno);
    return false;
  }
  // Under the lock no other program is saving users.txt: what is there is
  // left by one killed in the middle, but for an export onto it that runs.
  AtomicFile::remove_abandoned(target);
  // The version read under the lock: another hand that writes the file
  // meanwhile takes no lock, and its version is not to be saved over.
  FileIdentity written;
  // The event goes ahead of the rename, with the number the counter takes
  // when this save lands, so that the next program can tell whether it did.
  UsersHistory& history = history_beside(target);
  const ChangeCount count = lock_->read_count();
  ChangeMark mark;
  bool appended = false;
  SaveHooks hooks;
  hooks.write = [&](const FileIdentity& next, std::string& not_recorded) {
    mark = {count.generation, count.saves + 1, static_cast<uint64_t>(next.dev), static_cast<uint64_t>(next.ino)};
    appended = history.put(*event, &mark, not_recorded);
    return appended;
  };
  hooks.flush = [&](std::string& not_recorded) { return history.flush(not_recorded); };
  if (!write_users_file(target, list_.head, why, &seen_file_, &written, event != nullptr ? &hooks : nullptr)) {
    if (appended) history.mark_not_done(mark);
    return false;
  }
  // The file as this program wrote it, not as another hand may have made it
  // since the rename: a version this program did not write is read again.
  const FileIdentity there = identity_of(path_);
  seen_file_ = !written.exists || same_version(there, written) ? there : written;
  seen_count_ = lock_->advance(written.exists ? written : there, why);
  if (!seen_count_.known) {
    warn("saved %s, but the other programs may not see it at once (%s)", base_name(path_).c_str(), why.c_str());
  }
  return true;
}

template <class CheckAndApply>
Change FileStore::change(CheckAndApply check_and_apply, HistoryEvent* event) {
  std::string target, why;
  auto not_stored = [&] {
    warn("could not save %s (%s); nothing was changed", base_name(path_).c_str(), why.c_str());
    return Change::kNotStored;
  };
  if (!lock_target(target, why)) {
    // The first thing in the way is the one to mend.
    if (!refused_because_.empty()) why = "saving is refused because " + refused_because_;
    return not_stored();
  }
  // Let go however the step ends, out of memory included. The lock stays
  // the one taken: only a look-up outside a change replaces it.
  struct Release {
    UsersLock& lock;
    ~Release() { lock.release(); }
  } release{*lock_};
  refresh_at(target);
  // Checked against records that could not all be read, a change would be
  // refused for an account that is there.
  if (!refused_because_.empty()) {
    why = "saving is refused because " + refused_because_;
    return not_stored();
  }
  // An event left by a program that never finished its save is marked
  // first, before any save could make its number look landed.
  if (!history_beside(target).settle(lock_->read_count(), why)) return not_stored();
  Change result;
  try {
    result = check_and_apply();
    if (result != Change::kDone || WriteToFile(target, why, event)) return result;
  } catch (...) {
    // Out of memory with the change made in memory alone: the next look
    // reads the file again rather than keep it.
    seen_file_.error = -1;
    throw;
  }
  // The change lives in memory alone: back to what the file holds.
  Change said = not_stored();
  reload(target, lock_->read_count(), Reload::kAfterUnstoredChange, why);
  return said;
}

bool FileStore::InitializeListing(std::string& why) {
  std::string target;
  locate(target, why);
  why.clear();
  if (!reload(target, lock_beside(target).read_count(), Reload::kAtStartUp, why)) return false;

  // Hashing takes a tenth of a second a password, so it is done before the
  // lock is taken; the tokens then go to whichever records still hold the
  // same clear password when the change is made.
  if (list_.clear_passwords == 0) return true;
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
  // A rewrite that failed was said; the list is still the file's.
  return true;
}

Found FileStore::find(std::string_view name, userprofile& account) {
  refresh();
  const userprofile* record = list_.find(name);
  // Not among records that could not all be read is no answer.
  if (record == nullptr) return refused_because_.empty() ? Found::kNo : Found::kUnreachable;
  copy_account(*record, account);
  return Found::kYes;
}

Change FileStore::add(const userprofile& account) {
  HistoryEvent event = event_now(EventKind::kRegistered, account.user_fname);
  return change(
      [&] {
    if (list_.find(account.user_fname) != nullptr) return Change::kRefused;
    userprofile* record = list_.records.make();
    copy_account(account, *record);
    list_.append(record);
    return Change::kDone;
      },
      &event);
}

Change FileStore::book(std::string_view name, std::string_view place, float price, int32_t count) {
  HistoryEvent event = booking_event(EventKind::kBooked, name, place, count, price);
  return change(
      [&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (bars_new_booking(*record)) return Change::kRefused;
    record->user_place = place;
    record->ticket_price = price;
    record->user_numtick = count;
    return Change::kDone;
      },
      &event);
}

Change FileStore::cancel(std::string_view name, const std::vector<std::string_view>& tour_codes, userprofile& before) {
  HistoryEvent event = event_now(EventKind::kCancelled, name);
  return change(
      [&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (std::find(tour_codes.begin(), tour_codes.end(), record->user_place.view()) == tour_codes.end())
      return Change::kRefused;
    copy_account(*record, before);
    // What was cleared, as the freshest records held it.
    event.place = before.user_place.str();
    event.count = before.user_numtick;
    event.price = before.ticket_price;
    record->user_place = "N/A";
    record->ticket_price = 0;
    record->user_numtick = 0;
    return Change::kDone;
      },
      &event);
}

Change FileStore::set_password(std::string_view name, std::string_view verified, std::string_view token) {
  HistoryEvent event = event_now(EventKind::kPasswordChanged, name);
  return change(
      [&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    // Changed meanwhile by someone who knew the password: theirs stands.
    if (record->user_password != verified) return Change::kRefused;
    record->user_password = token;
    return Change::kDone;
      },
      &event);
}

void FileStore::rewrite() {
  change([] { return Change::kDone; });
}

Change FileStore::replace_by_token(std::string_view name, std::string_view old, std::string_view token) {
  // A password change checked against the password it replaces; the
  // password stays the one the client knows, so it is no event.
  return change([&] {
    userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    if (record->user_password != old) return Change::kRefused;
    record->user_password = token;
    return Change::kDone;
  });
}

Change FileStore::reset_password(std::string_view name, std::string_view token) {
  HistoryEvent event = event_now(EventKind::kPasswordReset, name);
  return change(
      [&] {
        userprofile* record = list_.find(name);
        if (record == nullptr) return Change::kNoAccount;
        record->user_password = token;
        return Change::kDone;
      },
      &event);
}

bool FileStore::record(const HistoryEvent& event) {
  std::string target, why;
  bool recorded = lock_target(target, why);
  if (recorded) {
    struct Release {
      UsersLock& lock;
      ~Release() { lock.release(); }
    } release{*lock_};
    UsersHistory& history = history_beside(target);
    recorded = history.settle(lock_->read_count(), why) && history.append(event, nullptr, why);
  }
  if (!recorded) warn("could not record the %s in the history (%s)", event_word(event.kind), why.c_str());
  return recorded;
}

bool FileStore::list_history(std::string_view name, std::string_view since, const EventSink& each) {
  std::string target, why;
  if (!locate(target, why)) {
    warn("cannot read the history of %s (%s)", base_name(path_).c_str(), why.c_str());
    return false;
  }
  UsersHistory& history = history_beside(target);
  // A last event whose save is landing now is judged once it has: under the
  // lock, where this user may take it.
  UsersLock& lock = lock_beside(target);
  std::string ignored;
  const bool locked = lock.held_elsewhere() && lock.acquire(ignored);
  const bool read = history.read(name, since, lock.read_count(), each, why);
  if (locked) lock.release();
  if (!read) warn("cannot read the history of %s (%s)", base_name(path_).c_str(), why.c_str());
  return read;
}

bool FileStore::tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) {
  refresh();
  tallies = BookingTallies();
  tallies.places.assign(places.size(), BookingTally());
  // Counting what could be read would tell of fewer bookings than there are;
  // the reader has said why.
  if (!refused_because_.empty()) return false;
  for (const userprofile* record = list_.head; record != nullptr; record = record->next) {
    if (!is_account(*record)) continue;
    if (record->user_numtick < 0) {
      tallies.negative.emplace_back(record->user_fname.view());
      continue;
    }
    const auto place = std::find(places.begin(), places.end(), record->user_place.view());
    BookingTally& tally = place != places.end() ? tallies.places[place - places.begin()] : tallies.other;
    ++tally.bookings;
    tally.tickets += record->user_numtick;
  }
  return true;
}

namespace {

int64_t now_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

LoginFailures failures_of(int64_t count, int64_t last) {
  LoginFailures failures;
  failures.count = count;
  failures.seconds_since_last = count == 0 ? 0 : static_cast<double>(now_seconds() - last);
  return failures;
}

}  // namespace

bool FileStore::read_failures(FailuresFile& file) {
  std::string why;
  if (file.read(why)) return true;
  warn("cannot read the failed logins (%s)", why.c_str());
  return false;
}

bool FileStore::login_failures(std::string_view name, LoginFailures& failures) {
  std::string target, why;
  locate(target, why);
  FailuresFile file(target);
  if (!read_failures(file)) return false;
  int64_t count = 0, last = 0;
  file.get(name, count, last);
  failures = failures_of(count, last);
  return true;
}

template <class Apply>
Change FileStore::change_failures(std::string_view name, Apply apply) {
  std::string target, why;
  auto not_stored = [&] {
    warn("could not keep the failed logins of %.*s (%s)", static_cast<int>(name.size()), name.data(), why.c_str());
    return Change::kNotStored;
  };
  if (!lock_target(target, why)) return not_stored();
  struct Release {
    UsersLock& lock;
    ~Release() { lock.release(); }
  } release{*lock_};
  // The accounts as they stand too, so that no failure is counted for an
  // account removed meanwhile, whose name may be registered again.
  refresh_at(target);
  FailuresFile file(target);
  if (!file.read(why)) return not_stored();
  const Change applied = apply(file);
  if (applied != Change::kDone) return applied;
  if (file.changed() && !file.write(why)) return not_stored();
  return Change::kDone;
}

Change FileStore::count_login_failure(std::string_view name, LoginFailures& failures) {
  return change_failures(name, [&](FailuresFile& file) {
    // Records that cannot all be read do not tell: the failure counts.
    if (list_.find(name) == nullptr && refused_because_.empty()) return Change::kNoAccount;
    int64_t count = 0, last = 0;
    file.get(name, count, last);
    const int64_t now = now_seconds();
    file.set(name, count + 1, now);
    failures = failures_of(count + 1, now);
    return Change::kDone;
  });
}

Change FileStore::clear_login_failures(std::string_view name) {
  return change_failures(name, [&](FailuresFile& file) {
    file.set(name, 0, 0);
    return Change::kDone;
  });
}

bool FileStore::count_held_back(int64_t& held) {
  std::string target, why;
  locate(target, why);
  FailuresFile file(target);
  if (!read_failures(file)) return false;
  held = 0;
  file.for_each([&](int64_t count, int64_t last) { held += hold_left(failures_of(count, last)) > 0; });
  return true;
}

bool FileStore::unlink_accounts(std::string_view name) {
  bool found = false;
  userprofile* before = nullptr;
  for (userprofile* record = list_.head; record != nullptr;) {
    userprofile* next = record->next;
    if (is_account(*record) && record->user_fname == name) {
      found = true;
      (before == nullptr ? list_.head : before->next) = next;
      if (list_.tail == record) list_.tail = before;
    } else {
      before = record;
    }
    record = next;
  }
  return found;
}

Change FileStore::remove_account(std::string_view name, userprofile& removed) {
  std::string failures_why;
  HistoryEvent event = event_now(EventKind::kRemoved, name);
  Change result = change([&] {
    const userprofile* record = list_.find(name);
    if (record == nullptr) return Change::kNoAccount;
    copy_account(*record, removed);
    // What went with it, as the freshest records held it.
    event.place = removed.user_place.str();
    event.count = removed.user_numtick;
    event.price = removed.ticket_price;
    // The failures go first: a name registered anew must not inherit them,
    // and failures forgotten for an account whose removal then fails cost
    // less than that.
    std::string target, ignored;
    locate(target, ignored);  // under the lock, where it led a moment ago
    FailuresFile failures(target);
    if (!failures.read(failures_why) || (failures.set(name, 0, 0) && !failures.write(failures_why)))
      return Change::kNotStored;
    unlink_accounts(name);
    return Change::kDone;
  }, &event);
  if (result == Change::kNotStored && !failures_why.empty())
    warn("could not remove the failed logins of %.*s (%s); nothing was removed", static_cast<int>(name.size()),
         name.data(), failures_why.c_str());
  // The index still names the records unlinked: the next look reads the
  // file again.
  seen_file_.error = -1;
  return result;
}
