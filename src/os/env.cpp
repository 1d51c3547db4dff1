#include "os/env.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

class KernelEnv : public Env {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openat(int dir, const char* name, int flags) override { return ::openat(dir, name, flags); }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int sync_file_range(int fd, off_t offset, off_t size) override {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
  }
  int fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
  int stat(const char* path, struct stat* info) override { return ::stat(path, info); }
  int lstat(const char* path, struct stat* info) override { return ::lstat(path, info); }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  acl_t acl_get_file(const char* path, acl_type_t type) override { return ::acl_get_file(path, type); }
  int acl_set_fd(int fd, acl_t acl) override { return ::acl_set_fd(fd, acl); }
  int access_for_writing(const char* path) override { return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS); }
  int lock(int fd, int command, struct flock* range) override { return ::fcntl(fd, command, range); }
  int fcntl(int fd, int command, int argument) override { return ::fcntl(fd, command, argument); }
  int mkstemp(char* pattern) override { return ::mkostemp(pattern, O_CLOEXEC); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int unlinkat(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }
  int list_directory(const char* dir, std::vector<std::string>& names) override {
    DIR* entries = ::opendir(dir);
    if (entries == nullptr) return -1;
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    const int error = errno;
    ::closedir(entries);
    errno = error;
    return error == 0 ? 0 : -1;
  }
  int realpath(const char* path, std::string& resolved) override {
    char* found = ::realpath(path, nullptr);
    if (found == nullptr) return -1;
    resolved = found;
    std::free(found);
    return 0;
  }
  ssize_t getrandom(void* buffer, std::size_t size) override { return ::getrandom(buffer, size, 0); }
  int madvise(void* address, std::size_t size, int advice) override { return ::madvise(address, size, advice); }
};

KernelEnv g_kernel;
Env* g_in_use = &g_kernel;

}  // namespace

Env& env() { return *g_in_use; }
Env& real_env() { return g_kernel; }

ScopedEnv::ScopedEnv(Env& replacement) : before_(g_in_use) { g_in_use = &replacement; }
ScopedEnv::~ScopedEnv() { g_in_use = before_; }

bool write_fully(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = env().write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwrite_fully(int fd, const void* data, std::size_t size, off_t offset) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = env().pwrite(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = env().read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t pread_some(int fd, void* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = env().pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t pread_fully(int fd, void* buffer, std::size_t size, off_t offset) {
  char* at = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread_some(fd, at + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = env().open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int lock_retrying(int fd, int command, struct flock* range) {
  for (;;) {
    const int result = env().lock(fd, command, range);
    if (result == 0 || errno != EINTR) return result;
  }
}
