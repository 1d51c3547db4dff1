#include "os/file_identity.h"

#include <cerrno>
#include <cstring>

#include "os/env.h"

FileIdentity identity_of(const struct stat& info) {
  FileIdentity id;
  id.exists = true;
  id.dev = info.st_dev;
  id.ino = info.st_ino;
  id.size = info.st_size;
  id.mode = info.st_mode;
  id.mtime = info.st_mtim;
  id.ctime = info.st_ctim;
  return id;
}

FileIdentity identity_of(const std::string& path) {
  struct stat info;
  if (env().stat(path.c_str(), &info) == 0) return identity_of(info);
  FileIdentity id;
  if (errno != ENOENT) id.error = errno;
  return id;
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  if (exists != o.exists || error != o.error) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

bool is_link(const std::string& path) {
  struct stat info;
  return env().lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool resolve_link(const std::string& path, std::string& target, std::string& why) {
  target = path;
  if (!is_link(path)) return true;
  if (env().realpath(path.c_str(), target) != 0) {
    why = errno == ENOENT ? "it is a link to a file that does not exist"
                          : std::string("it is a link that cannot be followed: ") + std::strerror(errno);
    target = path;
    return false;
  }
  return true;
}

void take_owner_of(int fd, const struct stat& model) {
  if (env().fchown(fd, model.st_uid, model.st_gid) == 0) return;
  env().fchown(fd, static_cast<uid_t>(-1), model.st_gid);
}

mode_t private_or_shared_mode(const std::string& dir) {
  struct stat info {};
  if (env().stat(dir.c_str(), &info) != 0) return 0600;
  const bool shared = (info.st_mode & S_ISGID) != 0 && (info.st_mode & S_IWGRP) != 0;
  return shared ? 0660 : 0600;
}
