// The lock that every copy of the program takes to change the users file, and
// the change counter beside it that tells the other copies the file changed.
//
// The lock is an open-file-description lock (F_OFD_SETLKW) on a lock file
// that is never deleted, so it dies with the process that holds it, however
// that process ends. The counter lives in the same file and is advanced by
// every save while the lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>

#include "os/file_identity.h"
#include "os/signal_hold.h"

// The counter as one read found it: a generation that is new whenever the lock
// file is made anew, and the number of saves since.
struct ChangeCount {
  uint64_t generation = 0;
  uint64_t saves = 0;
  bool known = false;  // false when the lock file could not be read
  // The users file the last save put in place, by device, inode, size and
  // time of its last change; !exists where the lock file names none.
  FileIdentity saved;
  // No save under a lock file, however new, is no change: a program's own
  // first save, which makes the lock file, then reads nothing again.
  bool operator==(const ChangeCount& o) const {
    return known == o.known && saves == o.saves && (generation == o.generation || saves == 0);
  }
};

// Opens path as flags ask, never waiting: a named pipe in its place would
// otherwise block the open until a writer came. Anything that is not a
// regular file is refused with ENOTSUP set, as no counter or line can live
// in it. Never follows a symbolic link (ELOOP).
int open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// Gives fd, a file made at path beside the users file users_path, that
// file's owner where this user may give files away (as root may), else at
// least its group, and its mode with read and write for the owner added,
// so that whoever may change users_path may also write it; with no users
// file yet, the mode a new one would get.
void follow_users_file(int fd, const std::string& users_path, const std::string& path);

class UsersLock {
 public:
  // users_path is the file the lock guards: a lock file made here takes its
  // owner where this user may give files away (as root may), else at least
  // its group, and its mode and access ACL with read and write for the
  // owner added, so that whoever may change users_path may also lock it.
  UsersLock(std::string lock_path, std::string users_path);
  ~UsersLock();
  UsersLock(const UsersLock&) = delete;
  UsersLock& operator=(const UsersLock&) = delete;

  // Waits until no other program holds the lock and takes it. No signal is
  // held off while it waits, so a person can still end a program stuck
  // behind another; after a second the wait is said once on standard error.
  // While the lock is held, the keyboard's stop is held off, so that no one
  // leaves the others waiting behind a stopped program. false, with the
  // reason in why, when the lock file cannot be made or opened for writing,
  // or keeps being replaced under this program.
  bool acquire(std::string& why);
  // Gives the lock up, and then lets a stop that came meanwhile take effect;
  // a no-op when it is not held.
  void release();
  bool held() const { return held_; }
  const std::string& path() const { return lock_path_; }

  // The counter as stored now; needs no lock.
  ChangeCount read_count();
  // Whether another program holds the lock now, as one does from before its
  // save's rename to after its record in the lock file. true when that
  // cannot be learnt.
  bool held_elsewhere();
  // Advances the stored counter, records saved as the users file that save
  // put in place, and gives what it now holds. Only while held.
  ChangeCount advance(const FileIdentity& saved, std::string& why);

 private:
  bool open_for_writing(std::string& why);
  // Takes the lock on fd_, waiting as acquire() tells; said_waiting keeps
  // the wait from being said twice in one acquire().
  bool lock_fd(bool& said_waiting, std::string& why);

  std::string lock_path_;
  std::string users_path_;
  int fd_ = -1;       // read and write, once it could be opened so
  int read_fd_ = -1;  // read only, for look-ups by a user who may not write
  bool held_ = false;
  std::optional<SignalHold> stop_held_;  // while held_
};
