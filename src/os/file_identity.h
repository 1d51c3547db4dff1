// What tells one version of a file from the next without reading it: a save
// replaces the inode, and an edit in place changes its size or its times.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct FileIdentity {
  bool exists = false;
  int error = 0;  // errno of a stat that failed for another reason than ENOENT
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const FileIdentity& o) const;
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of what path names now, following links.
FileIdentity identity_of(const std::string& path);
// The identity of the file a stat described.
FileIdentity identity_of(const struct stat& info);

// Whether path itself is a symbolic link, whatever it leads to.
bool is_link(const std::string& path);
