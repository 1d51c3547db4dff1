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

// The file that path names: path itself, or the file a link there leads to,
// so that a replacement keeps the link. false, with why and target = path,
// for a link that leads nowhere or cannot be followed.
bool resolve_link(const std::string& path, std::string& target, std::string& why);

// Gives fd the owner and group of the file model describes where this user
// may give files away (as root may), else at least its group where this
// user is in it, else leaves them: a save as root over another user's file
// must leave it theirs, and clerks who share a file by its group keep it.
void take_owner_of(int fd, const struct stat& model);

// Gives fd, once take_owner_of and fchmod have settled it, the access ACL
// of the file at model_path, which model describes, as cp -p keeps it, in
// place of any its directory's default ACL gave it, with owner_gets
// (S_IRUSR, S_IWUSR) added to its owner entry. Where fd is another user's
// than model (a save by a user who may not give files away), its owner
// entry gets too what model's ACL gave that user (a named entry, its
// groups' or the others'), and a named entry keeps for model's owner what
// its owner entry gave it, and for model's group likewise, so that no one
// is locked out of a shared file and no one gains by a save. On a file
// system without ACLs fd is left as it is. nullptr when done; otherwise
// what could not be done, with errno set.
const char* take_acl_of(int fd, const std::string& model_path, const struct stat& model, mode_t owner_gets = 0);

// The mode a new file of dir gets that only its owner may read and write
// (0600): in a directory shared by a group, group-writable and set-group-ID
// (chmod 2770), where every new file takes the directory's group, the group
// may too (0660), so that the clerks of that group share it.
mode_t private_or_shared_mode(const std::string& dir);
