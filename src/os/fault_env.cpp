#include "os/fault_env.h"

#include <cerrno>

namespace {

std::string of_fd(int fd) { return "fd " + std::to_string(fd); }

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kOpenat:
      return "openat";
    case Call::kClose:
      return "close";
    case Call::kRead:
      return "read";
    case Call::kPread:
      return "pread";
    case Call::kWrite:
      return "write";
    case Call::kPwrite:
      return "pwrite";
    case Call::kFsync:
      return "fsync";
    case Call::kSyncFileRange:
      return "sync_file_range";
    case Call::kFstat:
      return "fstat";
    case Call::kStat:
      return "stat";
    case Call::kLstat:
      return "lstat";
    case Call::kFchown:
      return "fchown";
    case Call::kFchmod:
      return "fchmod";
    case Call::kAclGetFile:
      return "acl_get_file";
    case Call::kAclSetFd:
      return "acl_set_fd";
    case Call::kAccess:
      return "faccessat";
    case Call::kLock:
      return "fcntl(lock)";
    case Call::kFcntl:
      return "fcntl";
    case Call::kMkstemp:
      return "mkstemp";
    case Call::kRename:
      return "rename";
    case Call::kUnlink:
      return "unlink";
    case Call::kUnlinkat:
      return "unlinkat";
    case Call::kListDirectory:
      return "opendir";
    case Call::kRealpath:
      return "realpath";
    case Call::kGetrandom:
      return "getrandom";
    case Call::kMadvise:
      return "madvise";
  }
  return "?";
}

std::vector<int> errors_of(Call call) {
  switch (call) {
    case Call::kOpen:
      return {EACCES, EIO, ENOSPC, EDQUOT, EROFS, ENAMETOOLONG, EINTR, EMFILE};
    case Call::kOpenat:
      return {EACCES, EIO, EINTR, EMFILE};
    // The kernel lets the descriptor go whatever close says.
    case Call::kClose:
      return {EIO, ENOSPC, EDQUOT, EINTR};
    case Call::kRead:
    case Call::kPread:
      return {EIO, EINTR, 0};
    case Call::kWrite:
    case Call::kPwrite:
      return {EIO, ENOSPC, EDQUOT, EINTR, 0};
    case Call::kFsync:
      return {EIO, ENOSPC, EDQUOT};
    case Call::kSyncFileRange:
      return {EIO, ENOSPC};
    case Call::kFstat:
      return {EIO};
    case Call::kStat:
    case Call::kLstat:
      return {EACCES, EIO, ENAMETOOLONG};
    case Call::kFchown:
    case Call::kFchmod:
      return {EPERM, EIO, EROFS};
    // ENOTSUP: a file system without ACLs, where there is none to read.
    case Call::kAclGetFile:
      return {ENOTSUP, EACCES, EIO, ENOMEM};
    case Call::kAclSetFd:
      return {EIO, ENOSPC, EDQUOT, EPERM, EROFS, ENOTSUP};
    case Call::kAccess:
      return {EACCES, EIO, EROFS};
    case Call::kLock:
      return {EINTR, ENOLCK};
    case Call::kFcntl:
      return {EMFILE};
    case Call::kMkstemp:
      return {EACCES, EIO, ENOSPC, EDQUOT, EROFS, ENAMETOOLONG, EINTR, EMFILE};
    case Call::kRename:
      return {EACCES, EIO, ENOSPC, EDQUOT, EROFS, ENAMETOOLONG};
    case Call::kUnlink:
    case Call::kUnlinkat:
      return {EACCES, EIO, EROFS};
    case Call::kListDirectory:
      return {EACCES, EIO, EMFILE};
    case Call::kRealpath:
      return {EACCES, EIO, ENAMETOOLONG};
    case Call::kGetrandom:
      return {EINTR, ENOSYS};
    case Call::kMadvise:
      return {EAGAIN};
  }
  return {};
}

void FaultEnv::fail_at(long at, int error) {
  fail_at_ = at;
  error_ = error;
  fired_ = false;
}

void FaultEnv::reset() {
  fail_at_ = 0;
  fired_ = false;
  log_.clear();
  targets_.clear();
}

long FaultEnv::last_of(Call call) const {
  for (long i = calls(); i > 0; --i)
    if (log_[static_cast<std::size_t>(i - 1)] == call) return i;
  return 0;
}

bool FaultEnv::failing(Call call, std::string target) {
  log_.push_back(call);
  targets_.push_back(std::move(target));
  if (fail_at_ == 0 || calls() != fail_at_) return false;
  fired_ = true;
  errno = error_;
  return true;
}

int FaultEnv::open(const char* path, int flags, mode_t mode) {
  if (failing(Call::kOpen, path)) return -1;
  return base_.open(path, flags, mode);
}

int FaultEnv::openat(int dir, const char* name, int flags) {
  if (failing(Call::kOpenat, name)) return -1;
  return base_.openat(dir, name, flags);
}

int FaultEnv::close(int fd) {
  const bool fail = failing(Call::kClose, of_fd(fd));
  const int error = errno;
  const int result = base_.close(fd);
  if (!fail) return result;
  errno = error;
  return -1;
}

ssize_t FaultEnv::read(int fd, void* buffer, std::size_t size) {
  if (failing(Call::kRead, of_fd(fd))) {
    if (errno != 0) return -1;
    return base_.read(fd, buffer, shortened(size));
  }
  return base_.read(fd, buffer, size);
}

ssize_t FaultEnv::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  if (failing(Call::kPread, of_fd(fd))) {
    if (errno != 0) return -1;
    return base_.pread(fd, buffer, shortened(size), offset);
  }
  return base_.pread(fd, buffer, size, offset);
}

ssize_t FaultEnv::write(int fd, const void* data, std::size_t size) {
  if (failing(Call::kWrite, of_fd(fd))) {
    if (errno != 0) return -1;
    return base_.write(fd, data, shortened(size));
  }
  return base_.write(fd, data, size);
}

ssize_t FaultEnv::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (failing(Call::kPwrite, of_fd(fd))) {
    if (errno != 0) return -1;
    return base_.pwrite(fd, data, shortened(size), offset);
  }
  return base_.pwrite(fd, data, size, offset);
}

int FaultEnv::fsync(int fd) {
  if (failing(Call::kFsync, of_fd(fd))) return -1;
  return base_.fsync(fd);
}

int FaultEnv::sync_file_range(int fd, off_t offset, off_t size) {
  if (failing(Call::kSyncFileRange, of_fd(fd))) return -1;
  return base_.sync_file_range(fd, offset, size);
}

int FaultEnv::fstat(int fd, struct stat* info) {
  if (failing(Call::kFstat, of_fd(fd))) return -1;
  return base_.fstat(fd, info);
}

int FaultEnv::stat(const char* path, struct stat* info) {
  if (failing(Call::kStat, path)) return -1;
  return base_.stat(path, info);
}

int FaultEnv::lstat(const char* path, struct stat* info) {
  if (failing(Call::kLstat, path)) return -1;
  return base_.lstat(path, info);
}

int FaultEnv::fchown(int fd, uid_t owner, gid_t group) {
  if (failing(Call::kFchown, of_fd(fd))) return -1;
  if (refuse_giving_away_) {
    errno = EPERM;
    return -1;
  }
  return base_.fchown(fd, owner, group);
}

int FaultEnv::fchmod(int fd, mode_t mode) {
  if (failing(Call::kFchmod, of_fd(fd))) return -1;
  return base_.fchmod(fd, mode);
}

acl_t FaultEnv::acl_get_file(const char* path, acl_type_t type) {
  if (failing(Call::kAclGetFile, path)) return nullptr;
  return base_.acl_get_file(path, type);
}

int FaultEnv::acl_set_fd(int fd, acl_t acl) {
  if (failing(Call::kAclSetFd, of_fd(fd))) return -1;
  return base_.acl_set_fd(fd, acl);
}

int FaultEnv::access_for_writing(const char* path) {
  if (failing(Call::kAccess, path)) return -1;
  return base_.access_for_writing(path);
}

int FaultEnv::lock(int fd, int command, struct flock* range) {
  if (failing(Call::kLock, of_fd(fd))) return -1;
  return base_.lock(fd, command, range);
}

int FaultEnv::fcntl(int fd, int command, int argument) {
  if (failing(Call::kFcntl, of_fd(fd))) return -1;
  return base_.fcntl(fd, command, argument);
}

int FaultEnv::mkstemp(char* pattern) {
  if (failing(Call::kMkstemp, pattern)) return -1;
  return base_.mkstemp(pattern);
}

int FaultEnv::rename(const char* from, const char* to) {
  if (failing(Call::kRename, to)) return -1;
  return base_.rename(from, to);
}

int FaultEnv::unlink(const char* path) {
  if (failing(Call::kUnlink, path)) return -1;
  return base_.unlink(path);
}

int FaultEnv::unlinkat(int dir, const char* name) {
  if (failing(Call::kUnlinkat, name)) return -1;
  return base_.unlinkat(dir, name);
}

int FaultEnv::list_directory(const char* dir, std::vector<std::string>& names) {
  if (failing(Call::kListDirectory, dir)) return -1;
  return base_.list_directory(dir, names);
}

int FaultEnv::realpath(const char* path, std::string& resolved) {
  if (failing(Call::kRealpath, path)) return -1;
  return base_.realpath(path, resolved);
}

ssize_t FaultEnv::getrandom(void* buffer, std::size_t size) {
  if (failing(Call::kGetrandom, "")) return -1;
  return base_.getrandom(buffer, size);
}

int FaultEnv::madvise(void* address, std::size_t size, int advice) {
  if (failing(Call::kMadvise, "")) return -1;
  return base_.madvise(address, size, advice);
}
