#include "os/file_identity.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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
  // With no file on either side, the remaining fields hold nothing to compare.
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

namespace {

constexpr acl_perm_t kPerms[] = {ACL_READ, ACL_WRITE, ACL_EXECUTE};

// An entry's permissions as rwx bits (4, 2, 1), as a mode's are.
unsigned perms_of(acl_entry_t entry) {
  acl_permset_t set;
  unsigned bits = 0;
  if (acl_get_permset(entry, &set) != 0) return 0;
  for (acl_perm_t perm : kPerms)
    if (acl_get_perm(set, perm) == 1) bits |= static_cast<unsigned>(perm);
  return bits;
}

void set_perms(acl_entry_t entry, unsigned bits) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return;
  acl_clear_perms(set);
  for (acl_perm_t perm : kPerms)
    if (bits & perm) acl_add_perm(set, perm);
  acl_set_permset(entry, set);
}

// Whether entry is tag's, and for a named one, id's.
bool is_entry(acl_entry_t entry, acl_tag_t tag, id_t id) {
  acl_tag_t its;
  if (acl_get_tag_type(entry, &its) != 0 || its != tag) return false;
  if (tag != ACL_USER && tag != ACL_GROUP) return true;
  void* qualifier = acl_get_qualifier(entry);
  if (qualifier == nullptr) return false;
  const bool same = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) == id : *static_cast<gid_t*>(qualifier) == id;
  acl_free(qualifier);
  return same;
}

acl_entry_t entry_of(acl_t acl, acl_tag_t tag, id_t id = 0) {
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY)
    if (is_entry(entry, tag, id)) return entry;
  return nullptr;
}

// Gives the user or group id (tag ACL_USER or ACL_GROUP) a named entry of
// bits, in place of any it had; false when libacl had no memory for it.
bool name_in(acl_t& acl, acl_tag_t tag, id_t id, unsigned bits) {
  acl_entry_t entry = entry_of(acl, tag, id);
  if (entry == nullptr) {
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
    const uid_t uid = id;
    const gid_t gid = id;
    if (acl_set_qualifier(entry, tag == ACL_USER ? static_cast<const void*>(&uid) : &gid) != 0) return false;
  }
  set_perms(entry, bits);
  return true;
}

// Keeps for model's owner and group, on a file now another's, what the
// owner and group entries gave them. The mask widens only by what the old
// owner had beyond it; every other entry of the group class is narrowed to
// what the old mask let it have, so that no one gains by the widening.
bool keep_the_old_owners(acl_t& acl, const struct stat& now, const struct stat& model) {
  acl_entry_t owner = entry_of(acl, ACL_USER_OBJ), group = entry_of(acl, ACL_GROUP_OBJ),
              mask = entry_of(acl, ACL_MASK);
  // A valid extended ACL has all three; one that lacks them is copied as it is.
  if (owner == nullptr || group == nullptr || mask == nullptr) return true;
  const unsigned owner_had = perms_of(owner), old_mask = perms_of(mask), group_had = perms_of(group) & old_mask;
  const bool new_owner = now.st_uid != model.st_uid, new_group = now.st_gid != model.st_gid;
  const unsigned new_mask = old_mask | (new_owner ? owner_had : 0);
  if (new_mask != old_mask) {
    acl_entry_t entry;
    for (int at = ACL_FIRST_ENTRY; acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      if (acl_get_tag_type(entry, &tag) == 0 && (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ))
        set_perms(entry, perms_of(entry) & old_mask);
    }
    set_perms(mask, new_mask);
  }
  if (new_owner && !name_in(acl, ACL_USER, model.st_uid, owner_had)) return false;
  if (new_group && !name_in(acl, ACL_GROUP, model.st_gid, group_had)) return false;
  return true;
}

// What acl, on a file of group file_gid, gave this process's user uid,
// which its owner entry is not for, as the kernel checks it: a named entry
// for uid, else the group entries of the process's groups, else the
// others' entry.
unsigned access_of(acl_t acl, uid_t uid, gid_t file_gid) {
  acl_entry_t mask = entry_of(acl, ACL_MASK);
  const unsigned limit = mask == nullptr ? 07 : perms_of(mask);
  if (acl_entry_t named = entry_of(acl, ACL_USER, uid)) return perms_of(named) & limit;
  const int most = getgroups(0, nullptr);
  std::vector<gid_t> groups(most > 0 ? static_cast<std::size_t>(most) : 0);
  const int count = groups.empty() ? 0 : getgroups(most, groups.data());
  groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  groups.push_back(getegid());
  bool in_one = false;
  unsigned through_groups = 0;
  for (gid_t group : groups) {
    acl_entry_t entry = group == file_gid ? entry_of(acl, ACL_GROUP_OBJ) : entry_of(acl, ACL_GROUP, group);
    if (entry == nullptr) continue;
    in_one = true;
    through_groups |= perms_of(entry);
  }
  if (in_one) return through_groups & limit;
  acl_entry_t others = entry_of(acl, ACL_OTHER);
  return others == nullptr ? 0 : perms_of(others);
}

}  // namespace

const char* take_acl_of(int fd, const std::string& model_path, const struct stat& model, mode_t owner_gets) {
  acl_t acl = env().acl_get_file(model_path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    // No ACL on such a file system, and none on a file gone meanwhile: the
    // mode alone says who may use it, as before.
    if (errno == ENOTSUP || errno == ENOENT) return nullptr;
    return "cannot read its ACL";
  }
  const char* failed = nullptr;
  struct stat now {};
  acl_entry_t owner = nullptr;
  if (env().fstat(fd, &now) != 0) {
    failed = "cannot look at the new file";
  } else {
    // Read before the old owners are kept, which may narrow the entries.
    const unsigned maker_had = now.st_uid != model.st_uid ? access_of(acl, now.st_uid, model.st_gid) : 0;
    // Even an ACL that is its mode alone is given: the new file was born
    // with the directory's default entries, which it must not keep.
    if ((acl_equiv_mode(acl, nullptr) != 0 && !keep_the_old_owners(acl, now, model)) ||
        (owner = entry_of(acl, ACL_USER_OBJ)) == nullptr) {
      failed = "cannot make its ACL for the new file";
    } else {
      set_perms(owner, perms_of(owner) | ((owner_gets >> 6) & 07) | maker_had);
      if (env().acl_set_fd(fd, acl) != 0) failed = "cannot give the new file its ACL";
    }
  }
  const int error = errno;
  acl_free(acl);
  errno = error;
  return failed;
}
