#include "os/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/fault_env.h"

#include "fixtures.h"
#include "temp_dir.h"

namespace {

// The permission bits with set-user-ID, set-group-ID and sticky, the file type masked off. A path
// that stat cannot read gives 0, as info starts zeroed.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(AtomicFile, CommitReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  dir.write("f", "old contents that are longer");
  // Unlike the 0600 asked for below, so that the final check can tell a kept mode from that of a
  // new file.
  chmod(dir.file("f").c_str(), 0640);
  {
    AtomicFile file(dir.file("f"), 0600);
    file.append("new ");
    file.append(std::string(200000, 'x'));
    EXPECT_EQ(dir.read("f"), "old contents that are longer") << "nothing shows before the commit";
    ASSERT_TRUE(file.commit()) << file.error();
  }
  EXPECT_EQ(dir.read("f"), "new " + std::string(200000, 'x'));
  EXPECT_EQ(mode_of(dir.file("f")), 0640u);
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(AtomicFile, NewFileGetsTheModeAsked) {
  TempDir dir;
  AtomicFile file(dir.file("f"), 0600);
  file.append("x");
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(mode_of(dir.file("f")), 0600u);
}

TEST(AtomicFile, AbandonedOrFailedReplacementKeepsTheOldFile) {
  TempDir dir;
  dir.write("f", "old");
  {
    AtomicFile file(dir.file("f"), 0600);
    file.append("never committed");
  }
  EXPECT_EQ(dir.read("f"), "old");
  EXPECT_EQ(dir.entries().size(), 1u);

  // Neither the constructor nor append() reports the missing directory; commit() does, and with
  // the first cause, the file that could not be created.
  AtomicFile nowhere(dir.file("missing/f"), 0600);
  nowhere.append("x");
  EXPECT_FALSE(nowhere.commit());
  EXPECT_EQ(nowhere.error(), "cannot create a temporary file: No such file or directory");

  // A directory in the way: the rename is refused and the temporary removed.
  mkdir(dir.file("d").c_str(), 0755);
  {
    AtomicFile onto_dir(dir.file("d"), 0600);
    onto_dir.append("x");
    EXPECT_FALSE(onto_dir.commit());
    // rfind from position 0 can match at the very start alone, so this checks a prefix and leaves
    // the system's reason open.
    EXPECT_EQ(onto_dir.error().rfind("cannot replace the file: ", 0), 0u) << onto_dir.error();
  }
  // "f" and "d": a temporary file left by the refused rename would make three.
  EXPECT_EQ(dir.entries().size(), 2u);
}

// Only what a replacement of that very file leaves goes; an agency's own
// copies beside it stay, whatever they are called.
TEST(AtomicFile, LeftoversAreOnlyTheTemporariesOfThatFile) {
  TempDir dir;
  mkdir(dir.file("d").c_str(), 0755);
  const std::string path = dir.file("d/users.txt");
  EXPECT_EQ(AtomicFile::temporary_prefix(path), dir.file("d/.users.txt.zandorik-tmp-"));
  EXPECT_EQ(AtomicFile::temporary_prefix("users.txt"), ".users.txt.zandorik-tmp-");
  EXPECT_EQ(AtomicFile::temporary_prefix("/users.txt"), "/.users.txt.zandorik-tmp-");
  const char* leftovers[] = {"d/.users.txt.zandorik-tmp-Ab3xY9", "d/.users.txt.zandorik-tmp-000000"};
  // Near misses: no leading dot or program name, five characters at the end, seven, a "-" among
  // the six, another file's name, and the right name in the folder above.
  const char* kept[] = {"d/users.txt.tmp-Ab3xY9",           "d/users.txt.tmp-backup",
                        "d/.users.txt.zandorik-tmp-Ab3xY",  "d/.users.txt.zandorik-tmp-Ab3xY9z",
                        "d/.users.txt.zandorik-tmp-Ab-xY9", "d/.other.txt.zandorik-tmp-Ab3xY9",
                        ".users.txt.zandorik-tmp-Ab3xY9"};
  for (const char* name : leftovers) dir.write(name, "left");
  for (const char* name : kept) dir.write(name, "kept");
  AtomicFile::remove_abandoned(path);
  for (const char* name : leftovers) EXPECT_FALSE(dir.exists(name)) << name;
  for (const char* name : kept) EXPECT_TRUE(dir.exists(name)) << name;
}

// Another export may be writing beside the one that clears away the
// leftovers of killed ones: its temporary file is no leftover.
TEST(AtomicFile, AbandonedAreTheTemporariesNoLivingReplacementHolds) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  dir.write(".out.txt.zandorik-tmp-Ab3xY9", "left by a killed export");
  dir.write(".out.txt.zandorik-tmp-bak-up", "kept");
  AtomicFile running(path, 0600, AtomicFile::Contents::kSlowToCome);
  running.append("still being written\n");
  AtomicFile::remove_abandoned(path);
  EXPECT_FALSE(dir.exists(".out.txt.zandorik-tmp-Ab3xY9"));
  EXPECT_TRUE(dir.exists(".out.txt.zandorik-tmp-bak-up"));
  EXPECT_EQ(dir.entries().size(), 2u) << "the running replacement's file went too";
  ASSERT_TRUE(running.commit()) << running.error();
  EXPECT_EQ(dir.read("out.txt"), "still being written\n");
}

}  // namespace

// Replaces the file at path by contents through env; whether it was done.
bool replace_through(FaultEnv& env, const std::string& path, const std::string& contents) {
  ScopedEnv in_place(env);
  AtomicFile file(path, 0600);
  file.append(contents);
  return file.commit();
}

// A power cut loses nothing only when the new file reaches the disk before
// it takes the old one's name, and the name before the program goes on.
TEST(AtomicFileThroughTheSeam, TheReplacementReachesTheDiskInOrder) {
  TempDir dir;
  dir.write("f", "old");
  FaultEnv calls;
  ASSERT_TRUE(replace_through(calls, dir.file("f"), "new"));
  const std::vector<Call>& log = calls.log();
  const std::vector<std::string>& named = calls.targets();
  auto first = [&](Call call, std::size_t from) {
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i] == call) return i;
    return log.size();
  };
  const std::size_t made = first(Call::kMkstemp, 0), written = first(Call::kWrite, made),
                    synced = first(Call::kFsync, written), closed = first(Call::kClose, synced),
                    renamed = first(Call::kRename, closed), opened = first(Call::kOpen, renamed),
                    dir_synced = first(Call::kFsync, opened);
  ASSERT_LT(dir_synced, log.size()) << "made, written, synced, closed, renamed, then the directory synced";
  EXPECT_EQ(named[synced], named[written]) << "the temporary file is the one synced before the rename";
  EXPECT_EQ(named[renamed], dir.file("f"));
  EXPECT_EQ(named[opened], dir.path());
  EXPECT_EQ(dir.read("f"), "new");
}

// The rename stands once made, since others may already see it; a
// directory that then cannot be flushed is worth a word all the same.
TEST(AtomicFileThroughTheSeam, ADirectoryThatCannotBeFlushedIsSaid) {
  TempDir dir;
  dir.write("users.txt", "old");
  FaultEnv calls;
  ASSERT_TRUE(replace_through(calls, dir.file("users.txt"), "new"));
  const long dir_sync = calls.last_of(Call::kFsync);
  dir.write("users.txt", "old");
  calls.reset();
  calls.fail_at(dir_sync, EIO);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(replace_through(calls, dir.file("users.txt"), "new")) << "the new file stands";
  EXPECT_TRUE(calls.fired());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zandorik: saved users.txt, but its directory could not be flushed to disk (Input/output error)\n");
  EXPECT_EQ(dir.read("users.txt"), "new");
}

// A write cut short or interrupted is finished; one that fails is said, and
// the old file stays.
TEST(AtomicFileThroughTheSeam, ShortAndInterruptedWritesAreFinishedAndFailuresKeepTheOldFile) {
  const struct {
    int error;
    bool stored;
  } cases[] = {{0, true}, {EINTR, true}, {ENOSPC, false}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    dir.write("f", "old");
    FaultEnv calls;
    long write_call = 0;
    {
      ScopedEnv in_place(calls);
      AtomicFile file(dir.file("f"), 0600);
      write_call = calls.calls() + 1;  // the first write is the next call
      calls.fail_at(write_call, c.error);
      file.append(std::string(1000, 'n'));
      EXPECT_EQ(file.commit(), c.stored) << file.error();
    }
    ASSERT_EQ(calls.log()[static_cast<std::size_t>(write_call - 1)], Call::kWrite);
    EXPECT_EQ(dir.read("f"), c.stored ? std::string(1000, 'n') : "old");
    EXPECT_EQ(dir.entries().size(), 1u) << "no temporary left";
  }
}

namespace {

// Who may use a file shared by an ACL keeps it after a replacement, as with
// cp -p. Where the one who saves may not give the file back to its owner,
// the file becomes theirs, and named entries keep for the old owner and
// group what the owner and group entries gave them, no more: the mask
// widens only for them, and whoever it then lets in further is narrowed to
// what the old mask let them have.
TEST(AtomicFileAcl, TheNewFileKeepsTheOldOnesAclAndItsOwnersAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the old file to another user";
  const uid_t kOwner = 65534;  // nobody, in nogroup; uid 1 is another user the ACL names
  const struct {
    const char* what;
    const char* before;
    bool given_back;  // whether the one who saves may give the file back, as root may
    const char* after;
  } cases[] = {
      {"no ACL beyond the mode", "u::rw-,g::r--,o::---", true, "u::rw-,g::r--,o::---"},
      {"no ACL beyond the mode, saved by another", "u::rw-,g::r--,o::---", false, "u::rw-,g::r--,o::---"},
      {"shared, the file given back", "u::rw-,u:1:rw-,g::r--,m::rw-,o::---", true,
       "u::rw-,u:1:rw-,g::r--,m::rw-,o::---"},
      {"shared, saved by another", "u::rw-,u:1:rw-,g::r--,m::rw-,o::---", false,
       "u::rw-,u:1:rw-,u:65534:rw-,g::r--,g:65534:r--,m::rw-,o::---"},
      {"the old owner named already", "u::rw-,u:1:rw-,u:65534:r--,g::---,m::rw-,o::---", false,
       "u::rw-,u:1:rw-,u:65534:rw-,g::---,g:65534:---,m::rw-,o::---"},
      {"a mask narrower than the owner's entry", "u::rw-,u:1:rwx,g::rw-,g:1:rw-,m::r-x,o::r--", false,
       "u::rw-,u:1:r-x,u:65534:rw-,g::r--,g:1:r--,g:65534:r--,m::rwx,o::r--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("users.txt", "old");
    ASSERT_EQ(chown(dir.file("users.txt").c_str(), kOwner, kOwner), 0);
    ASSERT_TRUE(set_acl(dir.file("users.txt"), c.before));
    ASSERT_EQ(acl_of(dir.file("users.txt")), c.before);
    FaultEnv calls;
    if (!c.given_back) calls.refuse_giving_away();
    ASSERT_TRUE(replace_through(calls, dir.file("users.txt"), "new"));
    EXPECT_EQ(dir.read("users.txt"), "new");
    EXPECT_EQ(acl_of(dir.file("users.txt")), c.after);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("users.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.given_back ? kOwner : 0u) << "the owner as before";
  }
}

// A directory's default ACL is for files made anew, not for users.txt
// replaced by a save: a file keeps the ACL it had, whether its mode alone
// or more, and no user or group the default names is let in. A new file
// follows the default as any program's does, its mask the group bits of
// the mode it is made with: 0600 lets no named entry in.
TEST(AtomicFileAcl, ADirectorysDefaultAclIsForNewFilesOnly) {
  const struct {
    const char* what;
    const char* before;  // nullptr: no file there yet
    mode_t new_file_mode;
    const char* after;
  } cases[] = {
      {"replaced, its mode alone", "u::rw-,g::r--,o::---", 0600, "u::rw-,g::r--,o::---"},
      {"replaced, shared by an ACL", "u::rw-,u:3:rw-,g::---,m::rw-,o::---", 0600,
       "u::rw-,u:3:rw-,g::---,m::rw-,o::---"},
      {"made anew, 0600", nullptr, 0600, "u::rw-,u:1:rw-,g::r-x,g:2:rwx,m::---,o::---"},
      {"made anew, 0660", nullptr, 0660, "u::rw-,u:1:rw-,g::r-x,g:2:rwx,m::rw-,o::---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.before != nullptr) {
      dir.write("users.txt", "old");
      ASSERT_TRUE(set_acl(dir.file("users.txt"), c.before));
      ASSERT_EQ(acl_of(dir.file("users.txt")), c.before);
    }
    acl_t defaults = acl_from_text("u::rwx,u:1:rw-,g::r-x,g:2:rwx,m::rwx,o::---");
    ASSERT_NE(defaults, nullptr);
    ASSERT_EQ(acl_set_file(dir.path().c_str(), ACL_TYPE_DEFAULT, defaults), 0) << std::strerror(errno);
    acl_free(defaults);
    FaultEnv calls;
    {
      ScopedEnv in_place(calls);
      AtomicFile file(dir.file("users.txt"), c.new_file_mode);
      file.append("new");
      ASSERT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(dir.read("users.txt"), "new");
    EXPECT_EQ(acl_of(dir.file("users.txt")), c.after);
  }
}

// Who becomes the owner at its save (one who may not give files away) no
// longer gets what its named, group or others' entry gave it, but the owner
// entry: that entry gains it, or the next save is refused, the clerk locked
// out by its own save; it gains no more, the mask applied as before. The
// saver here is root, in group 0 alone, the file nobody's (65534).
TEST(AtomicFileAcl, TheClerkWhoBecomesTheOwnerKeepsWhatItHad) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the old file to another user";
  const struct {
    const char* what;
    gid_t group;
    const char* before;
    const char* after;
  } cases[] = {
      {"a named entry", 65534, "u::r--,u:0:rw-,g::---,m::rw-,o::---",
       "u::rw-,u:0:rw-,u:65534:r--,g::---,g:65534:---,m::rw-,o::---"},
      {"a named entry, narrowed by the mask", 65534, "u::r--,u:0:rwx,g::---,m::rw-,o::---",
       "u::rw-,u:0:rwx,u:65534:r--,g::---,g:65534:---,m::rw-,o::---"},
      {"a named entry before a wider group's", 0, "u::r--,u:0:r--,g::rw-,m::rw-,o::---",
       "u::r--,u:0:r--,u:65534:r--,g::rw-,m::rw-,o::---"},
      {"the file's group, its mode alone", 0, "u::r--,g::rw-,o::---", "u::rw-,g::rw-,o::---"},
      {"a named group", 65534, "u::r--,g::---,g:0:rw-,m::rw-,o::---",
       "u::rw-,u:65534:r--,g::---,g:0:rw-,g:65534:---,m::rw-,o::---"},
      {"the others' entry", 65534, "u::r--,g::---,o::rw-", "u::rw-,g::---,o::rw-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("users.txt", "old");
    ASSERT_EQ(chown(dir.file("users.txt").c_str(), 65534, c.group), 0);
    ASSERT_TRUE(set_acl(dir.file("users.txt"), c.before));
    FaultEnv calls;
    calls.refuse_giving_away();  // the file becomes the saver's, as for a clerk who is not root
    ASSERT_TRUE(replace_through(calls, dir.file("users.txt"), "new"));
    EXPECT_EQ(acl_of(dir.file("users.txt")), c.after);
  }
}

// An ACL that cannot be read or given is a save refused, the old file left
// byte for byte: without it the file's sharers would be locked out. A file
// system without ACLs has none to read, and saves as it always has.
TEST(AtomicFileAcl, AnAclThatCannotBeCopiedRefusesTheReplacement) {
  const char* const kShared = "u::rw-,u:1:rw-,g::---,m::rw-,o::---";
  const struct {
    Call call;
    int error;
    const char* told;  // nullptr: the replacement is made
  } cases[] = {
      {Call::kAclGetFile, ENOTSUP, nullptr},
      {Call::kAclGetFile, EIO, "cannot read its ACL: Input/output error"},
      {Call::kAclGetFile, EACCES, "cannot read its ACL: Permission denied"},
      {Call::kAclSetFd, EIO, "cannot give the new file its ACL: Input/output error"},
      {Call::kAclSetFd, ENOSPC, "cannot give the new file its ACL: No space left on device"},
      {Call::kAclSetFd, EDQUOT, "cannot give the new file its ACL: Disk quota exceeded"},
      {Call::kAclSetFd, EPERM, "cannot give the new file its ACL: Operation not permitted"},
      {Call::kAclSetFd, ENOTSUP, "cannot give the new file its ACL: Operation not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(call_name(c.call)) + " failing with " + std::strerror(c.error));
    TempDir dir;
    dir.write("f", "old");
    ASSERT_TRUE(set_acl(dir.file("f"), kShared));
    FaultEnv calls;
    ASSERT_TRUE(replace_through(calls, dir.file("f"), "new"));
    const long at = calls.last_of(c.call);
    ASSERT_GT(at, 0) << "the replacement of a shared file makes the call";
    dir.write("f", "old");
    ASSERT_TRUE(set_acl(dir.file("f"), kShared));
    calls.reset();
    calls.fail_at(at, c.error);
    {
      ScopedEnv in_place(calls);
      AtomicFile file(dir.file("f"), 0600);
      file.append("new");
      EXPECT_EQ(file.commit(), c.told == nullptr);
      EXPECT_EQ(file.error(), c.told ? c.told : "");
    }
    EXPECT_TRUE(calls.fired());
    EXPECT_EQ(dir.read("f"), c.told ? "old" : "new");
    EXPECT_EQ(acl_of(dir.file("f")), c.told ? kShared : "u::rw-,g::rw-,o::---")
        << "without ACLs, the mode alone, as before";
    std::vector<std::string> names;
    ASSERT_EQ(real_env().list_directory(dir.path().c_str(), names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"f"}) << "no temporary left";
  }
}

}  // namespace
