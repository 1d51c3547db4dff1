// The accounts in the users file, shared by every program on the machine
// that runs in the same directory. The client list in memory is a copy of the
// file as this program last read or wrote it; before each look-up it is read
// again when the file changed, and each change is made under the lock,
// against the freshest records, and saved before the lock is let go.
#pragma once

#include <memory>
#include <string>

#include "accounts/account_store.h"
#include "accounts/progress.h"
#include "os/file_identity.h"
#include "stores/users_file/client_list.h"
#include "stores/users_file/users_history.h"
#include "stores/users_file/login_failures.h"
#include "stores/users_file/users_lock.h"

class FileStore : public AccountStore {
 public:
  // The store of the users file at path. When path is a symbolic link, the
  // file it leads to is read and replaced, and the lock file lies beside
  // that file: "users.txt.lock" for "users.txt".
  // progress hears how the hashing of an older file's clear passwords goes.
  explicit FileStore(std::string path, ProgressReport progress = nullptr);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Builds the client list from the users file. A missing file gives an empty
  // list silently; false, with why, for one that exists but cannot be read
  // whole, which is then not saved over while it cannot be read. Each
  // damaged line is said on standard error. Clear passwords are replaced by
  // tokens and saved at once; a rewrite that cannot be saved is said, and
  // the list stays the file's.
  bool InitializeListing(std::string& why);

  Found find(std::string_view name, userprofile& account) override;
  Change add(const userprofile& account) override;
  Change book(std::string_view name, std::string_view place, float price, int32_t count) override;
  Change cancel(std::string_view name, const std::vector<std::string_view>& tour_codes, userprofile& before) override;
  Change set_password(std::string_view name, std::string_view verified, std::string_view token) override;
  void rewrite() override;
  Change reset_password(std::string_view name, std::string_view token) override;
  // From the list as the freshest file holds it; false while the file cannot
  // be read whole.
  bool tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) override;
  // An append to the history under the lock; the users file is not written.
  bool record(const HistoryEvent& event) override;
  bool list_history(std::string_view name, std::string_view since, const EventSink& each) override;
  // From the failures file beside the users file (login_failures.h), by
  // this machine's clock.
  bool login_failures(std::string_view name, LoginFailures& failures) override;
  Change count_login_failure(std::string_view name, LoginFailures& failures) override;
  Change clear_login_failures(std::string_view name) override;
  bool count_held_back(int64_t& held) override;
  // Under the lock: the failures first, then the accounts.
  Change remove_account(std::string_view name, userprofile& removed) override;
  // false while the users file cannot be read whole.
  bool read_whole() const override { return refused_because_.empty(); }
  bool exists() const override { return seen_file_.exists; }

  // The client list as it stands, head first; for tests and measurements.
  userprofile* head() const { return list_.head; }
  // How many times the file has been read; for tests.
  int reads() const { return reads_; }

 private:
  // One change: take the lock, read the file again if it changed, let
  // check_and_apply look at the freshest list and change it, and save when it
  // gives kDone, with event in the history when given (check_and_apply may
  // fill it in), written ahead of the rename. A change that cannot be saved,
  // its event that cannot be written, or a lock that cannot be taken, gives
  // kNotStored, said on standard error in one line, and the list is again
  // what the file holds.
  template <class CheckAndApply>
  Change change(CheckAndApply check_and_apply, HistoryEvent* event = nullptr);

  // Removes every account named name from the list; whether there was one.
  // The index is read anew at the next look.
  bool unlink_accounts(std::string_view name);
  // One change of the failures file under the users file's lock, against
  // its freshest lines and the freshest accounts: apply changes them, and
  // they are written when it gives kDone and changed them. A failure to
  // store is said on standard error in one line.
  template <class Apply>
  Change change_failures(std::string_view name, Apply apply);
  // Reads the failures file beside the users file as it is now, without the
  // lock, which every save replaces whole; false, said on standard error,
  // when it cannot be read.
  bool read_failures(FailuresFile& file);

  // Where the users file really lies, found anew at every step, since a
  // link may change: path_, or the file a link there leads to. false, with
  // why, for a link that leads nowhere.
  bool locate(std::string& target, std::string& why) const;
  // The lock beside target, made anew when target moved. REQUIRES: the lock
  // in use is not held, unless target is the file it guards.
  UsersLock& lock_beside(const std::string& target);
  // The history beside target, made anew with the lock.
  UsersHistory& history_beside(const std::string& target);
  // Takes the lock of the file path_ leads to, and gives that file in
  // target once the lock is held and path_ still leads there. false, with
  // why, when it cannot be taken or path_ keeps being re-pointed.
  bool lock_target(std::string& target, std::string& why);

  // Reads the file again when it changed since this program last read or
  // wrote it; one stat and one read of the counter tell.
  void refresh();
  void refresh_at(const std::string& target);
  // Why the file is read again.
  enum class Reload {
    // The first reading: damaged lines are said, and a file that cannot be
    // read is the caller's to say.
    kAtStartUp,
    // Another program saved it: a file that cannot be read is said here.
    kForLookUp,
    // The list held a change that was not stored, which was said: what can
    // be read replaces it, even where that is nothing.
    kAfterUnstoredChange,
  };
  // Replaces the list with target's records. A file that cannot be read
  // whole bars saving until it changes and reads whole, and keeps the list
  // as it was, but after an unstored change. false, with why, then.
  bool reload(const std::string& target, const ChangeCount& count, Reload purpose, std::string& why);
  // Reads target into the list in place of its records, again while it
  // changes under the reader, a few times at most; read receives the
  // identity of the version read. A file that cannot be opened leaves the
  // records as they are, but after an unstored change. false, with why,
  // when it cannot be read whole or never held still.
  bool read_steady(const std::string& target, std::string& why, Reload purpose, FileIdentity& read);
  // Whether target is not the file the last save put in place, as the lock
  // file records it, and no save of another program is landing: written by
  // another hand. now receives its identity.
  bool written_by_another_hand(const std::string& target, FileIdentity& now);
  // Waits, when target was written by another hand, until it has held still
  // for kStillFor seconds, and says once that it was. false, with why, when
  // it keeps being written for kLongestEdit seconds.
  bool settled(const std::string& target, std::string& why);
  // Writes the whole list to target; false, with why, when it was not
  // stored. REQUIRES: the lock of target is held.
  // event, when given, goes to the history first.
  bool WriteToFile(const std::string& target, std::string& why, const HistoryEvent* event);

  static constexpr int kReadAttempts = 4;
  // How long a file written by another hand must hold still before it is
  // read; a writer that pauses longer mid-write cannot be told from one that
  // has finished.
  static constexpr double kStillFor = 1.0;
  static constexpr double kLongestEdit = 30.0;
  static constexpr int kLinkAttempts = 4;

  std::string path_;
  ProgressReport progress_;
  std::unique_ptr<UsersLock> lock_;
  std::unique_ptr<UsersHistory> history_;
  ClientList list_;
  // The file and counter as this program last read or wrote them.
  ChangeCount seen_count_;
  FileIdentity seen_file_;
  // Set while the file exists but could not be read whole: saving over it
  // would wipe out the accounts that could not be read.
  std::string refused_because_;
  // The version written by another hand that was last said.
  FileIdentity edit_said_;
  int reads_ = 0;

 public:
  Change replace_by_token(std::string_view name, std::string_view old, std::string_view token) override;
};
