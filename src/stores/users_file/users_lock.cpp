#include "stores/users_file/users_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "os/env.h"
#include "os/file_identity.h"
#include "os/path.h"
#include "os/warn.h"

namespace {

// How often a lock file that vanishes or is replaced under this program is
// tried again before the change is given up.
constexpr int kAttempts = 5;

// "generation saves\n", then "device inode size seconds nanoseconds\n" of
// the users file that save put in place, fixed width, so that a rewrite in
// place is one write of the same bytes' length and a reader never sees a
// shorter file. A lock file of the first line alone names no users file.
constexpr std::size_t kCountLength = 16 + 1 + 20 + 1;
constexpr std::size_t kSavedLength = 16 + 1 + 16 + 1 + 16 + 1 + 20 + 1 + 9 + 1;
constexpr std::size_t kLockFileLength = kCountLength + kSavedLength;

uint64_t new_generation() {
  uint64_t generation = 0;
  while (generation == 0) {
    if (env().getrandom(&generation, sizeof generation) != static_cast<ssize_t>(sizeof generation)) {
      // Without randomness the time still tells one lock file from the next.
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      generation = static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec);
    }
  }
  return generation;
}

// What the lock file holds; an empty or garbled one reads as generation 0.
ChangeCount parse_count(const char* text, std::size_t size) {
  ChangeCount count;
  count.known = true;
  unsigned long long generation = 0, saves = 0;
  char copy[kCountLength + 1];
  std::size_t n = size < kCountLength ? size : kCountLength;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  if (std::sscanf(copy, "%16llx %20llu", &generation, &saves) == 2) {
    count.generation = generation;
    count.saves = saves;
  }
  if (size < kLockFileLength) return count;
  char saved[kSavedLength + 1];
  std::memcpy(saved, text + kCountLength, kSavedLength);
  saved[kSavedLength] = '\0';
  unsigned long long dev = 0, ino = 0, bytes = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  if (std::sscanf(saved, "%16llx %16llx %16llx %20lld %9ld", &dev, &ino, &bytes, &seconds, &nanoseconds) == 5) {
    count.saved.exists = true;
    count.saved.dev = static_cast<dev_t>(dev);
    count.saved.ino = static_cast<ino_t>(ino);
    count.saved.size = static_cast<off_t>(bytes);
    count.saved.mtime.tv_sec = static_cast<time_t>(seconds);
    count.saved.mtime.tv_nsec = nanoseconds;
  }
  return count;
}

bool write_count(int fd, const ChangeCount& count) {
  char text[kLockFileLength + 1];
  std::snprintf(text, kCountLength + 1, "%016" PRIx64 " %020" PRIu64 "\n", count.generation, count.saves);
  if (!count.saved.exists) {
    // Blank, so that what an earlier save recorded there is not taken for it.
    std::memset(text + kCountLength, ' ', kSavedLength - 1);
    text[kLockFileLength - 1] = '\n';
    return pwrite_fully(fd, text, kLockFileLength, 0);
  }
  std::snprintf(text + kCountLength, kSavedLength + 1, "%016llx %016llx %016llx %020lld %09ld\n",
                static_cast<unsigned long long>(count.saved.dev), static_cast<unsigned long long>(count.saved.ino),
                static_cast<unsigned long long>(count.saved.size), static_cast<long long>(count.saved.mtime.tv_sec),
                static_cast<long>(count.saved.mtime.tv_nsec));
  return pwrite_fully(fd, text, kLockFileLength, 0);
}

}  // namespace

int open_regular_file(const std::string& path, int flags, mode_t mode) {
  int fd = open_retrying(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  struct stat what {};
  const bool looked = env().fstat(fd, &what) == 0;
  if (!looked || !S_ISREG(what.st_mode)) {
    const int kind = !looked ? errno : S_ISDIR(what.st_mode) ? EISDIR : ENOTSUP;
    env().close(fd);
    errno = kind;
    return -1;
  }
  // Only the open had to be kept from waiting; locks and writes may wait.
  // A lock file that is a regular file never blocks a write anyway.
  const int status = env().fcntl(fd, F_GETFL, 0);
  if (status != -1) env().fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

void follow_users_file(int fd, const std::string& users_path, const std::string& path) {
  // It belongs to whoever may write the users file, so that a run as root
  // does not lock its owner out, and clerks who share the users file by its
  // group share it too.
  struct stat users;
  if (env().stat(users_path.c_str(), &users) == 0) {
    take_owner_of(fd, users);
    // Whoever made it must always be able to open it again.
    env().fchmod(fd, (users.st_mode & 0666) | 0600);
    // Those whom users_path's ACL lets change it must be let write it too.
    if (const char* failed = take_acl_of(fd, users_path, users, 0600))
      warn("%s was made without the ACL of %s (%s: %s)", base_name(path).c_str(), base_name(users_path).c_str(), failed,
           std::strerror(errno));
  } else {
    env().fchmod(fd, private_or_shared_mode(directory_of(path)));
  }
}

namespace {

// Why the lock file could not be opened, for errno as open_lock_file left it.
std::string open_failure(const std::string& name) {
  if (errno == ENOTSUP) return "cannot open " + name + ": it is not a regular file";
  return "cannot open " + name + ": " + std::strerror(errno);
}

}  // namespace

UsersLock::UsersLock(std::string lock_path, std::string users_path)
    : lock_path_(std::move(lock_path)), users_path_(std::move(users_path)) {}

UsersLock::~UsersLock() {
  release();
  if (fd_ >= 0) env().close(fd_);
  if (read_fd_ >= 0) env().close(read_fd_);
}

bool UsersLock::open_for_writing(std::string& why) {
  const std::string name = base_name(lock_path_);
  // Bounded, since a lock file that keeps vanishing between the two opens
  // is no lock at all.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // O_NOFOLLOW: a link planted in the lock file's place must not turn the
    // counter's write into a write elsewhere.
    fd_ = open_regular_file(lock_path_, O_RDWR);
    if (fd_ >= 0) return true;
    if (errno == EACCES || errno == EPERM) {
      why = name + " is not writable: chmod 660 " + name;
      return false;
    }
    if (errno == ELOOP) {
      why = "cannot open " + name + ": it is a symbolic link";
      return false;
    }
    if (errno != ENOENT) {
      why = open_failure(name);
      return false;
    }
    fd_ = open_regular_file(lock_path_, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0 && errno == EEXIST) continue;  // another program made it first
    if (fd_ < 0) {
      why = "cannot create " + name + ": " + std::strerror(errno);
      return false;
    }
    ChangeCount fresh;
    fresh.generation = new_generation();
    // An empty lock file reads as generation 0, which the first save mends.
    write_count(fd_, fresh);
    follow_users_file(fd_, users_path_, lock_path_);
    return true;
  }
  why = name + " keeps vanishing as it is opened";
  return false;
}

bool UsersLock::lock_fd(bool& said_waiting, std::string& why) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  auto failed = [&] {
    why = "cannot lock " + base_name(lock_path_) + ": " + std::strerror(errno);
    return false;
  };
  // Short waits are tried for without a word; a longer one is said, then
  // waited for in the kernel.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (env().lock(fd_, F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return failed();
    if (std::chrono::steady_clock::now() >= patience) {
      if (!said_waiting) {
        warn("waiting for another terminal to finish saving %s", base_name(users_path_).c_str());
        said_waiting = true;
      }
      while (env().lock(fd_, F_OFD_SETLKW, &whole) != 0) {
        if (errno != EINTR) return failed();
      }
      return true;
    }
    struct timespec pause {
      0, 10 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
  return true;
}

bool UsersLock::acquire(std::string& why) {
  if (held_) return true;
  bool said_waiting = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (fd_ < 0 && !open_for_writing(why)) return false;
    if (!lock_fd(said_waiting, why)) return false;
    // A lock file removed and made anew meanwhile guards nothing any more:
    // the others lock the one that is there now.
    struct stat mine, there;
    if (env().fstat(fd_, &mine) == 0 && env().lstat(lock_path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino) {
      held_ = true;
      stop_held_.emplace(std::initializer_list<int>{SIGTSTP});
      return true;
    }
    env().close(fd_);
    fd_ = -1;
  }
  why = base_name(lock_path_) + " keeps being removed and made anew";
  return false;
}

void UsersLock::release() {
  if (!held_) return;
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  if (lock_retrying(fd_, F_OFD_SETLK, &whole) != 0) {
    // Closing the last descriptor of the description lets the lock go
    // whatever the unlock said; the next change opens the file again.
    env().close(fd_);
    fd_ = -1;
  }
  held_ = false;
  stop_held_.reset();
}

ChangeCount UsersLock::read_count() {
  int fd = fd_ >= 0 ? fd_ : read_fd_;
  if (fd < 0) {
    read_fd_ = open_regular_file(lock_path_, O_RDONLY);
    if (read_fd_ < 0) {
      ChangeCount none;
      // No lock file yet means no program has saved since it was removed.
      none.known = errno == ENOENT;
      return none;
    }
    fd = read_fd_;
  }
  char text[kLockFileLength];
  const ssize_t n = pread_fully(fd, text, sizeof text, 0);
  if (n < 0) return ChangeCount();
  return parse_count(text, static_cast<std::size_t>(n));
}

bool UsersLock::held_elsewhere() {
  if (fd_ < 0 && read_fd_ < 0) read_count();  // opens the file for reading
  const int fd = fd_ >= 0 ? fd_ : read_fd_;
  if (fd < 0) return errno != ENOENT;  // no lock file: nobody holds it
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (lock_retrying(fd, F_OFD_GETLK, &whole) != 0) return true;
  return whole.l_type != F_UNLCK;
}

ChangeCount UsersLock::advance(const FileIdentity& saved, std::string& why) {
  ChangeCount count = read_count();
  if (count.generation == 0) count.generation = new_generation();
  ++count.saves;
  count.saved = saved;
  if (!held_ || !write_count(fd_, count)) {
    why = "cannot advance the change counter in " + base_name(lock_path_) + ": " +
          (held_ ? std::strerror(errno) : "the lock is not held");
    count.known = false;
  }
  return count;
}
