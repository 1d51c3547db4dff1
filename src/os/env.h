// The one door to the operating system for everything that touches a file:
// the users file, its lock, the ticket file, the import and the export. Each
// call is the POSIX call of the same name and keeps its contract: -1 (or
// nullptr) with errno set on failure, and no retry of EINTR or of a short
// count, which the callers do themselves, so that a test may hand them
// either. The real one calls the kernel; a test puts one in its place that
// fails a chosen call (os/fault_env.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class Env {
 public:
  virtual ~Env() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dir, const char* name, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  // A head start on writeback; never what makes data durable.
  virtual int sync_file_range(int fd, off_t offset, off_t size) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int stat(const char* path, struct stat* info) = 0;
  virtual int lstat(const char* path, struct stat* info) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  // libacl's: the ACL of path, following links (ENOTSUP where its file
  // system has none), for the caller to acl_free; and an access ACL given
  // to fd.
  virtual acl_t acl_get_file(const char* path, acl_type_t type) = 0;
  virtual int acl_set_fd(int fd, acl_t acl) = 0;
  // Write access as the effective user has it (faccessat with AT_EACCESS).
  virtual int access_for_writing(const char* path) = 0;
  // fcntl's lock commands (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK).
  virtual int lock(int fd, int command, struct flock* range) = 0;
  // fcntl's other commands that take an int: F_GETFL, F_SETFL, F_DUPFD_CLOEXEC.
  virtual int fcntl(int fd, int command, int argument) = 0;
  virtual int mkstemp(char* pattern) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int unlinkat(int dir, const char* name) = 0;
  // The names in dir, "." and ".." left out; -1 when it cannot be listed.
  virtual int list_directory(const char* dir, std::vector<std::string>& names) = 0;
  // realpath(3) into resolved.
  virtual int realpath(const char* path, std::string& resolved) = 0;
  virtual ssize_t getrandom(void* buffer, std::size_t size) = 0;
  virtual int madvise(void* address, std::size_t size, int advice) = 0;
};

// The Env in use: the kernel's, unless a test has put another in place.
Env& env();
// The kernel's own, for an Env that wraps it.
Env& real_env();

// Puts an Env in place of the one in use while it lives.
// REQUIRES: the program runs one thread while it is made and ended.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& replacement);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* before_;
};

// What the callers make of the calls above: each retries EINTR and a short
// count, and leaves errno set as the call that failed left it.

// Writes all of data at the descriptor's position; false when a write
// failed, or wrote nothing (errno EIO then).
bool write_fully(int fd, const void* data, std::size_t size);
// Writes all of data at offset; false as write_fully.
bool pwrite_fully(int fd, const void* data, std::size_t size, off_t offset);
// One read: the bytes read, 0 at the end, -1 on a failure other than EINTR.
ssize_t read_some(int fd, void* buffer, std::size_t size);
// As read_some, at offset.
ssize_t pread_some(int fd, void* buffer, std::size_t size, off_t offset);
// Reads up to size bytes at offset, short only at the end of the file.
ssize_t pread_fully(int fd, void* buffer, std::size_t size, off_t offset);
// open(), again on EINTR.
int open_retrying(const char* path, int flags, mode_t mode = 0);
// Takes or gives back a lock, again on EINTR.
int lock_retrying(int fd, int command, struct flock* range);
