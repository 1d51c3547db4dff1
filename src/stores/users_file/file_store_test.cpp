#include "stores/users_file/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "accounts/password.h"
#include "fixtures.h"
#include "store_checks.h"
#include "os/fault_env.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

const std::string& kToken = kDummyToken;

std::string account(const std::string& name) { return name + " " + kToken + " N/A 0.000000 0\n"; }

// A clear password or an older scheme's hash is replaced by its token only
// where the file, read afresh under the lock, still holds that password.
TEST(FileStoreClearPassword, ReplacedOnlyWhereItIsStillThere) {
  const std::string token = hash_password("hunter2");
  const std::string bob = account("bob");
  for (const std::string& old : {std::string("hunter2"), older_hash("$6$", "hunter2")}) {
    const std::string ann = "ann " + old + " AA 3000.000000 2\n";
    const std::string rehashed = "ann " + older_hash("$6$", "hunter2") + " N/A 0.000000 0\n";
    const struct {
      const char* what;
      std::string file_then;  // the file when the replacement is made
      Change result;
      std::string file_after;
    } cases[] = {
        {"still there", ann + bob, Change::kDone, "ann " + token + " AA 3000.000000 2\n" + bob},
        {"hashed meanwhile by another program", account("ann") + bob, Change::kRefused, account("ann") + bob},
        {"changed meanwhile to another clear one", "ann other N/A 0.000000 0\n" + bob, Change::kRefused,
         "ann other N/A 0.000000 0\n" + bob},
        {"changed meanwhile to another older hash", rehashed + bob, Change::kRefused, rehashed + bob},
        {"the account is gone", bob, Change::kNoAccount, bob},
    };
    for (const auto& c : cases) {
      TempDir dir;
      dir.write("users.txt", ann + bob);
      FileStore store(dir.file("users.txt"));
      userprofile found;
      ASSERT_EQ(store.find("ann", found), Found::kYes);
      ASSERT_EQ(found.user_password, old);
      dir.write("users.txt", c.file_then);
      EXPECT_EQ(store.replace_by_token("ann", old, token), c.result) << old << ": " << c.what;
      EXPECT_EQ(dir.read("users.txt"), c.file_after) << old << ": " << c.what;
    }
  }
}

struct Refresh {
  const char* what;
  std::function<void(const TempDir&)> meanwhile;
  bool read_again;
};

// A look-up reads the file again exactly when it or the change counter moved.
TEST(FileStoreRefresh, ReadsAgainOnlyWhenSomethingChanged) {
  const Refresh cases[] = {
      {"nothing happened", [](const TempDir&) {}, false},
      {"another program saved",
       [](const TempDir& d) {
         FileStore other(d.file("users.txt"));
         std::string why;
         other.InitializeListing(why);
         userprofile bob;
         bob.user_fname = "bob";
         bob.user_password = kToken;
         bob.user_place = "N/A";
         other.add(bob);
       },
       true},
      // A save whose new file happens to look like the old one: only the
      // counter tells.
      {"only the counter moved",
       [](const TempDir& d) {
         UsersLock lock(d.file("users.txt.lock"), d.file("users.txt"));
         std::string why;
         ASSERT_TRUE(lock.acquire(why)) << why;
         lock.advance(FileIdentity(), why);
       },
       true},
      {"the file was edited in place", [](const TempDir& d) { d.write("users.txt", account("bob")); }, true},
      {"the file was removed", [](const TempDir& d) { unlink(d.file("users.txt").c_str()); }, true},
      {"the lock file was made, and nothing saved",
       [](const TempDir& d) {
         UsersLock lock(d.file("users.txt.lock"), d.file("users.txt"));
         std::string why;
         ASSERT_TRUE(lock.acquire(why)) << why;
       },
       false},
  };
  for (const Refresh& c : cases) {
    TempDir dir;
    dir.write("users.txt", account("ann"));
    FileStore store(dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(store.InitializeListing(why)) << why;
    userprofile found;
    store.find("ann", found);
    ASSERT_EQ(store.reads(), 1) << c.what;
    // Its own saves, the first of which makes the lock file, it never reads.
    ASSERT_EQ(store.book("ann", "AA", 3000, 1), Change::kDone) << c.what;
    userprofile before;
    ASSERT_EQ(store.cancel("ann", {"AA", "BB", "CC"}, before), Change::kDone) << c.what;
    ASSERT_EQ(store.reads(), 1) << c.what;
    c.meanwhile(dir);
    store.find("ann", found);
    EXPECT_EQ(store.reads(), c.read_again ? 2 : 1) << c.what;
    store.find("ann", found);
    EXPECT_EQ(store.reads(), c.read_again ? 2 : 1) << c.what << ": read once, not at every look-up";
  }
}

// A file that cannot be read is no list of accounts: no look-up answers
// "no such account" from it, it is read again at every look, since a fault
// that passes shows in no stat, and its reason is said once.
TEST(FileStoreRefresh, AnUnreadableFileIsNoAnswerAndIsReadAgainAtEachLook) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("users.txt").c_str(), 0755), 0);
  FileStore store(dir.file("users.txt"));
  testing::internal::CaptureStderr();
  std::string why;
  EXPECT_FALSE(store.InitializeListing(why));
  EXPECT_EQ(why, "it is a directory");
  userprofile found;
  EXPECT_EQ(store.find("ann", found), Found::kUnreachable);
  EXPECT_EQ(store.find("ann", found), Found::kUnreachable);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the opening's caller says it, and no look says it again";
  EXPECT_EQ(store.reads(), 3);

  // Once it reads whole, it is the list again, and saving is allowed.
  ASSERT_EQ(rmdir(dir.file("users.txt").c_str()), 0);
  dir.write("users.txt", account("ann"));
  EXPECT_EQ(store.find("ann", found), Found::kYes);
  EXPECT_EQ(store.find("bob", found), Found::kNo);
  EXPECT_EQ(store.reads(), 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.book("ann", "AA", 3000, 2), Change::kDone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dir.read("users.txt"), "ann " + kToken + " AA 3000.000000 2\n");
}

// The kernel's Env, with something done by another hand just before the
// reader's n-th read: another program's save, or an editor's.
class MeanwhileEnv : public FaultEnv {
 public:
  MeanwhileEnv(int nth_read, std::function<void()> meanwhile) : nth_(nth_read), meanwhile_(std::move(meanwhile)) {}
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (++reads_ == nth_) meanwhile_();
    return FaultEnv::read(fd, buffer, size);
  }

 private:
  int nth_;
  int reads_ = 0;
  std::function<void()> meanwhile_;
};

// Waits until the clock has moved past the file's time, so that an edit
// now shows in it, as an edit by a person always does.
void after_the_files_time(const std::string& path) {
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > info.st_mtim.tv_sec || (now.tv_sec == info.st_mtim.tv_sec && now.tv_nsec > info.st_mtim.tv_nsec))
      return;
    sched_yield();
  }
}

// A version read whole is the file, though another program's save puts a
// newer one in its place meanwhile: nothing is said, and the next look
// reads the newer one.
TEST(FileStoreRead, AnotherProgramsSaveDuringTheReadIsNoEdit) {
  TempDir dir;
  const std::string first = account("ann"), second = account("ann") + account("bob");
  dir.write("users.txt", first);
  FileStore store(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  dir.write("users.txt", first + account("cy"));  // edited, so that the next look reads it again
  MeanwhileEnv meanwhile(1, [&] {
    dir.write("saved.tmp", second);
    ASSERT_EQ(rename(dir.file("saved.tmp").c_str(), dir.file("users.txt").c_str()), 0);
  });
  userprofile found;
  testing::internal::CaptureStderr();
  {
    ScopedEnv in_place(meanwhile);
    EXPECT_EQ(store.find("cy", found), Found::kYes) << "the version opened, read whole";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store.find("bob", found), Found::kYes) << "the next look reads the newer one";
  EXPECT_EQ(store.find("cy", found), Found::kNo);
}

// Someone rewrites users.txt in place, as an editor without backup copies
// does, while a change reads it: the torn version that read catches is never
// taken for the accounts, nor written back; the change is made on the
// editor's version, whole.
TEST(FileStoreRead, AFileRewrittenInPlaceWhileReadIsNeverTakenForTheAccounts) {
  TempDir dir;
  // Two chunks at least, so that an edit between two reads tears the file.
  const std::string agency = "dee " + kToken + " BB 4000.000000 1\n" + users_file_of(3000) + account("ann") + "bob " +
                             kToken + " CC 5000.000000 2\n";
  ASSERT_GT(agency.size(), std::size_t{1} << 16);
  // Versions of the same size, each with other bytes at both ends.
  auto version = [&](const char* dee, const char* bob) {
    std::string text = agency;
    text.replace(text.rfind(" CC "), 4, bob);
    text.replace(text.find(" BB "), 4, dee);
    return text;
  };
  const std::string before = version(" EE ", " EE "), edited = version(" FF ", " DD ");
  dir.write("users.txt", agency);
  FileStore store(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  after_the_files_time(dir.file("users.txt"));
  dir.write("users.txt", before);  // an edit since, so that the change reads the file again
  const std::string path = dir.file("users.txt");
  MeanwhileEnv editor(2, [&] {
    after_the_files_time(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    close(fd);
  });
  testing::internal::CaptureStderr();
  Change result;
  {
    ScopedEnv in_place(editor);
    result = store.book("ann", "AA", 3000, 1);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, Change::kDone) << said;
  EXPECT_EQ(said, "");
  const std::string unbooked = "ann " + kToken + " N/A 0.000000 0", booked = "ann " + kToken + " AA 3000.000000 1";
  std::string expected = edited;
  expected.replace(expected.find(unbooked), unbooked.size(), booked);
  EXPECT_EQ(dir.read("users.txt"), expected) << "the editor's version and the change, never a mix";
}

// A reload lets go of the old records only once the new file is open: one
// that cannot be opened leaves the accounts as they were last read.
TEST(FileStoreRefresh, AFileThatCannotBeOpenedKeepsTheRecordsLastRead) {
  TempDir dir;
  dir.write("users.txt", account("ann") + "bob " + kToken + " BB 5000.000000 1\n");
  FileStore store(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  userprofile found;
  ASSERT_EQ(store.find("bob", found), Found::kYes);

  ASSERT_EQ(rename(dir.file("users.txt").c_str(), dir.file("moved.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("users.txt").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.find("bob", found), Found::kYes);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(it is a directory)"), std::string::npos);
  EXPECT_EQ(store.reads(), 2) << "the file was looked at again";
  EXPECT_EQ(found.user_place, "BB");
  EXPECT_EQ(found.user_numtick, 1);
  EXPECT_EQ(store.find("ann", found), Found::kYes);
}

}  // namespace

namespace {

mode_t mode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Clerks of one group share a directory made group-writable and
// set-group-ID: the files the first program makes there are the group's to
// read and write as well, so that the second clerk is not locked out.
TEST(FileStoreModes, NewFilesOfAGroupsSharedDirectoryAreTheGroups) {
  const struct {
    mode_t dir;
    mode_t made;
  } cases[] = {{0700, 0600}, {0770, 0600}, {02700, 0600}, {02770, 0660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), c.dir), 0);
    FileStore store(dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(store.InitializeListing(why)) << why;
    userprofile ann;
    ann.user_fname = "ann";
    ann.user_password = kToken;
    ann.user_place = "N/A";
    ASSERT_EQ(store.add(ann), Change::kDone);
    EXPECT_EQ(mode_of(dir.file("users.txt")), c.made);
    EXPECT_EQ(mode_of(dir.file("users.txt.lock")), c.made);
  }
}

// A sticky directory lets no user replace another's file: the save says so
// in words a person can act on.
TEST(FileStoreModes, AStickyDirectoryThatRefusesTheReplacementIsNamed) {
  for (mode_t dir_mode : {mode_t{0700}, mode_t{01777}}) {
    SCOPED_TRACE(dir_mode);
    TempDir dir;
    dir.write("users.txt", account("ann"));
    ASSERT_EQ(chmod(dir.path().c_str(), dir_mode), 0);
    FileStore store(dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(store.InitializeListing(why)) << why;
    // The first save makes the lock file and the history; the next makes neither.
    userprofile cleared;
    ASSERT_EQ(store.book("ann", "AA", 3000, 1), Change::kDone);
    ASSERT_EQ(store.cancel("ann", {"AA"}, cleared), Change::kDone);
    FaultEnv counting;
    {
      ScopedEnv in_place(counting);
      ASSERT_EQ(store.book("ann", "AA", 3000, 1), Change::kDone);
    }
    ASSERT_EQ(store.cancel("ann", {"AA"}, cleared), Change::kDone);
    const long rename_at = counting.last_of(Call::kRename);
    ASSERT_GT(rename_at, 0);
    // What the kernel answers a clerk who renames over another's file there.
    FaultEnv refusing;
    refusing.fail_at(rename_at, EPERM);
    testing::internal::CaptureStderr();
    {
      ScopedEnv in_place(refusing);
      EXPECT_EQ(store.book("ann", "AA", 3000, 1), Change::kNotStored);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("sticky bit") != std::string::npos, dir_mode == 01777) << said;
    EXPECT_EQ(dir.read("users.txt"), account("ann"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  }
}

userprofile account_of(const char* name) {
  userprofile made;
  made.user_fname = name;
  made.user_password = kToken;
  made.user_place = "N/A";
  return made;
}

// Clerks who share users.txt through an ACL share its lock as well: the lock
// file a save makes takes users.txt's ACL, read and write for its owner
// added, and keeps users.txt's owner in where the one who made it may not
// give it away.
TEST(FileStoreAcl, TheLockFileMadeAnewTakesTheUsersFilesAcl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give users.txt to another user";
  const struct {
    const char* what;
    const char* users;
    bool given_back;
    const char* defaults;  // the directory's default ACL, if any
    const char* lock;
  } cases[] = {
      {"no ACL beyond the mode", "u::r--,g::r--,o::---", true, nullptr, "u::rw-,g::r--,o::---"},
      {"no ACL beyond the mode, in a directory with a default ACL", "u::r--,g::r--,o::---", true,
       "u::rwx,u:1:rw-,g::r-x,g:2:rwx,m::rwx,o::---", "u::rw-,g::r--,o::---"},
      {"shared, made by one who may give it away", "u::r--,u:1:rw-,g::---,m::rw-,o::---", true, nullptr,
       "u::rw-,u:1:rw-,g::---,m::rw-,o::---"},
      {"shared, made by another", "u::rw-,u:1:rw-,g::---,m::rw-,o::---", false, nullptr,
       "u::rw-,u:1:rw-,u:65534:rw-,g::---,g:65534:---,m::rw-,o::---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("users.txt", account("ann"));
    ASSERT_EQ(chown(dir.file("users.txt").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(set_acl(dir.file("users.txt"), c.users));
    if (c.defaults != nullptr) {
      acl_t defaults = acl_from_text(c.defaults);
      ASSERT_NE(defaults, nullptr);
      ASSERT_EQ(acl_set_file(dir.path().c_str(), ACL_TYPE_DEFAULT, defaults), 0) << std::strerror(errno);
      acl_free(defaults);
    }
    FaultEnv calls;
    if (!c.given_back) calls.refuse_giving_away();
    FileStore store(dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(store.InitializeListing(why)) << why;
    testing::internal::CaptureStderr();
    {
      ScopedEnv in_place(calls);
      EXPECT_EQ(store.add(account_of("bob")), Change::kDone);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(acl_of(dir.file("users.txt.lock")), c.lock);
  }
}

// A users.txt whose ACL cannot be read or given to the new file is not
// saved over: the client is told nothing was stored, standard error says
// why in one line, and the file stays byte for byte. The lock file made
// without the ACL is said, and the save goes on, since users.txt itself
// keeps everyone's access.
TEST(FileStoreAcl, AnAclThatCannotBeCopiedIsSaidAndKeepsTheFile) {
  const char* const kShared = "u::rw-,u:1:rw-,g::---,m::rw-,o::---";
  const struct {
    Call call;
    int nth;  // of the calls of that kind; the first is the lock file's
    int error;
    Change change;
    const char* said;
  } cases[] = {
      {Call::kAclSetFd, 2, ENOSPC, Change::kNotStored,
       "zandorik: could not save users.txt (cannot give the new file its ACL: No space left on device); "
       "nothing was changed\n"},
      {Call::kAclGetFile, 2, EIO, Change::kNotStored,
       "zandorik: could not save users.txt (cannot read its ACL: Input/output error); nothing was changed\n"},
      {Call::kAclSetFd, 1, EIO, Change::kDone,
       "zandorik: users.txt.lock was made without the ACL of users.txt (cannot give the new file its ACL: "
       "Input/output error)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(call_name(c.call)) + " failing with " + std::strerror(c.error));
    TempDir dir;
    const std::string before = account("ann");
    // The first save, which makes the lock file and the history as well.
    auto first_save = [&](FaultEnv& calls) {
      dir.write("users.txt", before);
      EXPECT_TRUE(set_acl(dir.file("users.txt"), kShared));
      unlink(dir.file("users.txt.lock").c_str());
      unlink(dir.file("users.history").c_str());
      FileStore store(dir.file("users.txt"));
      std::string why;
      EXPECT_TRUE(store.InitializeListing(why)) << why;
      ScopedEnv in_place(calls);
      return store.add(account_of("bob"));
    };
    FaultEnv counting;
    ASSERT_EQ(first_save(counting), Change::kDone);
    long at = 0;
    for (long i = 1, seen = 0; i <= counting.calls() && at == 0; ++i)
      if (counting.log()[static_cast<std::size_t>(i - 1)] == c.call && ++seen == c.nth) at = i;
    ASSERT_GT(at, 0) << "the first save makes the call";
    FaultEnv failing;
    failing.fail_at(at, c.error);
    testing::internal::CaptureStderr();
    EXPECT_EQ(first_save(failing), c.change);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_TRUE(failing.fired());
    EXPECT_EQ(dir.read("users.txt"), c.change == Change::kDone ? before + account("bob") : before);
    EXPECT_EQ(acl_of(dir.file("users.txt")), kShared);
  }
}

}  // namespace

namespace {

// A program's registrations, prefix0, prefix1 and on, on the users file at
// path until stop; each one stored is counted in stored, when counting was
// set as it began, or always without counting.
void register_until(const std::string& path, const std::string& prefix, const std::atomic<bool>& stop,
                    std::atomic<int>& stored, const std::atomic<bool>* counting = nullptr) {
  FileStore store(path);
  std::string why;
  if (!store.InitializeListing(why)) ADD_FAILURE() << why;
  for (int i = 0; !stop; ++i) {
    userprofile account;
    account.user_fname = prefix + std::to_string(i);
    account.user_password = kToken;
    account.user_place = "N/A";
    const bool counted = counting == nullptr || *counting;
    if (store.add(account) == Change::kDone && counted) ++stored;
  }
}

// Two programs register while a backup of the users file is copied back
// over it in place, as cp does: emptied, then written a piece at a time,
// with pauses shorter than a second. No program may take the file between
// two pieces for the whole and save it back short.
TEST(FileStoreEdits, ABackupCopiedBackWhileProgramsSaveLosesNone) {
  TempDir dir;
  // The backup's accounts are none of the programs' own: a program that
  // saves its list over the restored file loses them.
  const std::string backup = email_users_file_of(20000);
  dir.write("users.txt", users_file_of(2000));
  const std::string path = dir.file("users.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> saved_since_restore{0};
  std::atomic<bool> restored{false};
  auto clerk = [&](const std::string& prefix) { register_until(path, prefix, stop, saved_since_restore, &restored); };
  testing::internal::CaptureStderr();
  std::thread first(clerk, "first"), second(clerk, "second");
  for (int pause_ms : {0, 200}) {
    SCOPED_TRACE(pause_ms);
    restored = false;
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < backup.size(); at += 1 << 16) {
      const std::size_t piece = std::min(backup.size() - at, std::size_t{1} << 16);
      ASSERT_EQ(write(fd, backup.data() + at, piece), static_cast<ssize_t>(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the writer's own pace
    }
    close(fd);
    restored = true;
    saved_since_restore = 0;
    // The programs go on saving over the restored file a few times.
    ASSERT_TRUE(wait_until([&] { return saved_since_restore >= 6; })) << "no save after the restore";
    Loaded loaded;
    load_users(path, loaded);
    ASSERT_TRUE(loaded.readable) << loaded.why;
    int kept = 0;
    for (int i = 0; i < 20000; ++i) kept += loaded.list.find(email_of(i)) != nullptr;
    EXPECT_EQ(kept, 20000) << "accounts of the restored file were lost; the file holds " << loaded.accounts;
  }
  stop = true;
  first.join();
  second.join();
  const std::string said = testing::internal::GetCapturedStderr();
  if (HasFailure()) std::fprintf(stdout, "what the programs said: %s\n", without_lock_waits(said).c_str());
}

// A users file edited by hand since the last save is taken as it stands,
// and said so once.
TEST(FileStoreEdits, AFileWrittenByAnotherHandIsSaidOnce) {
  TempDir dir;
  dir.write("users.txt", account("ann"));
  FileStore store(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  store.rewrite();
  const int fd = open(dir.file("users.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const std::string edited = account("ann") + account("bob");
  ASSERT_EQ(write(fd, edited.data(), edited.size()), static_cast<ssize_t>(edited.size()));
  close(fd);
  testing::internal::CaptureStderr();
  userprofile found;
  EXPECT_EQ(store.find("bob", found), Found::kYes);
  EXPECT_EQ(store.find("ann", found), Found::kYes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zandorik: users.txt was written by another program than this one since the last save; it is taken as "
            "it now stands\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.book("bob", "AA", 3000, 1), Change::kDone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once, and the save records the new version";
  FileStore other(dir.file("users.txt"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(other.InitializeListing(why)) << why;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the last save's file is no other hand's";
}

}  // namespace

namespace {

// Programs that save and look up side by side, with nobody else writing:
// another program's save, caught between its rename and its record in the
// lock file, is no other hand's writing, and is neither waited for nor said.
TEST(FileStoreEdits, NoProgramsSaveIsTakenForAnotherHands) {
  TempDir dir;
  dir.write("users.txt", users_file_of(3000));
  const std::string path = dir.file("users.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  auto saver = [&](const std::string& prefix) { register_until(path, prefix, stop, saves); };
  testing::internal::CaptureStderr();
  std::thread first(saver, "first"), second(saver, "second");
  FileStore looking(path);
  std::string why;
  ASSERT_TRUE(looking.InitializeListing(why)) << why;
  userprofile found;
  while (saves < 300) EXPECT_EQ(looking.find("user0000001", found), Found::kYes);
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(without_lock_waits(testing::internal::GetCapturedStderr()), "");
}

// A failed login is counted under the lock against the freshest failures
// file and accounts: one more each, and none for an account another
// program removed meanwhile, whose name a new account may take.
TEST(FileStoreLoginFailures, CountedOnTheFreshestFileAndNotForAnAccountGone) {
  TempDir dir;
  dir.write("users.txt", account("ann") + account("bob"));
  FileStore store(dir.file("users.txt")), other(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  ASSERT_TRUE(other.InitializeListing(why)) << why;
  expect_failures_add_up_until_removal(store, other);
  EXPECT_EQ(dir.read("users.failures"), "");
  EXPECT_EQ(dir.read("users.txt"), account("bob"));
}

}  // namespace
