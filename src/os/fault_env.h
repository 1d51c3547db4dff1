// An Env for tests: every call goes to another Env (the kernel's by
// default) and is counted and logged, and one chosen call fails with a
// chosen errno, or is cut short, as SQLite's tests fail the k-th I/O call.
// A failed call does nothing, but close(), which the kernel always carries
// out, failure or not.
#pragma once

#include <string>
#include <vector>

#include "os/env.h"

// One kind per call of Env.
enum class Call {
  kOpen,
  kOpenat,
  kClose,
  kRead,
  kPread,
  kWrite,
  kPwrite,
  kFsync,
  kSyncFileRange,
  kFstat,
  kStat,
  kLstat,
  kFchown,
  kFchmod,
  kAclGetFile,
  kAclSetFd,
  kAccess,
  kLock,
  kFcntl,
  kMkstemp,
  kRename,
  kUnlink,
  kUnlinkat,
  kListDirectory,
  kRealpath,
  kGetrandom,
  kMadvise,
};

// "write", "rename", ...
const char* call_name(Call call);
// The errnos a call of that kind can meet on a local or network file
// system, of those the tests try; 0 stands for a short read or write.
std::vector<int> errors_of(Call call);

class FaultEnv : public Env {
 public:
  explicit FaultEnv(Env& base = real_env()) : base_(base) {}

  // Fails the call numbered at (from 1, counting every call since the last
  // reset()) with error, or with error 0 makes it short: a read or write of
  // fewer bytes than asked, at least one.
  void fail_at(long at, int error);
  // Counts and fails nothing again, and forgets the log.
  void reset();
  // Stops failing, keeping the count.
  void heal() { fail_at_ = 0; }
  // From now on every fchown fails with EPERM, as the kernel answers a user
  // who may give files neither away nor to a group outside their own.
  void refuse_giving_away() { refuse_giving_away_ = true; }

  long calls() const { return static_cast<long>(log_.size()); }
  // Every call since reset(), in order.
  const std::vector<Call>& log() const { return log_; }
  // The path or descriptor each call named, beside log(): for a message.
  const std::vector<std::string>& targets() const { return targets_; }
  // Whether the chosen call has come.
  bool fired() const { return fired_; }
  // The number of the last call of that kind since reset(), from 1; 0 for none.
  long last_of(Call call) const;

  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dir, const char* name, int flags) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
  int fsync(int fd) override;
  int sync_file_range(int fd, off_t offset, off_t size) override;
  int fstat(int fd, struct stat* info) override;
  int stat(const char* path, struct stat* info) override;
  int lstat(const char* path, struct stat* info) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int fchmod(int fd, mode_t mode) override;
  acl_t acl_get_file(const char* path, acl_type_t type) override;
  int acl_set_fd(int fd, acl_t acl) override;
  int access_for_writing(const char* path) override;
  int lock(int fd, int command, struct flock* range) override;
  int fcntl(int fd, int command, int argument) override;
  int mkstemp(char* pattern) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int unlinkat(int dir, const char* name) override;
  int list_directory(const char* dir, std::vector<std::string>& names) override;
  int realpath(const char* path, std::string& resolved) override;
  ssize_t getrandom(void* buffer, std::size_t size) override;
  int madvise(void* address, std::size_t size, int advice) override;

 private:
  // Logs the call; true when it is the one to fail, with errno set (to 0
  // for a short one).
  bool failing(Call call, std::string target);
  static std::size_t shortened(std::size_t size) { return size > 1 ? size / 2 : size; }

  Env& base_;
  long fail_at_ = 0;
  int error_ = 0;
  bool fired_ = false;
  bool refuse_giving_away_ = false;
  std::vector<Call> log_;
  std::vector<std::string> targets_;
};
