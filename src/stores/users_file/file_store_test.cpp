#include "stores/users_file/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "accounts/password.h"
#include "fixtures.h"
#include "temp_dir.h"

namespace {

const std::string& kToken = kDummyToken;

std::string account(const std::string& name) { return name + " " + kToken + " N/A 0.000000 0\n"; }

// A clear password is replaced by its token only where the file, read
// afresh under the lock, still holds that clear password.
TEST(FileStoreClearPassword, ReplacedOnlyWhereItIsStillThere) {
  const std::string token = hash_password("hunter2");
  const std::string bob = account("bob");
  const struct {
    const char* what;
    std::string file_then;  // the file when the replacement is made
    Change result;
    std::string file_after;
  } cases[] = {
      {"still there", "ann hunter2 AA 3000.000000 2\n" + bob, Change::kDone,
       "ann " + token + " AA 3000.000000 2\n" + bob},
      {"hashed meanwhile by another program", account("ann") + bob, Change::kRefused, account("ann") + bob},
      {"changed meanwhile to another clear one", "ann other N/A 0.000000 0\n" + bob, Change::kRefused,
       "ann other N/A 0.000000 0\n" + bob},
      {"the account is gone", bob, Change::kNoAccount, bob},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("users.txt", "ann hunter2 AA 3000.000000 2\n" + bob);
    FileStore store(dir.file("users.txt"));
    userprofile found;
    ASSERT_EQ(store.find("ann", found), Found::kYes);
    ASSERT_EQ(found.user_password, "hunter2");
    dir.write("users.txt", c.file_then);
    EXPECT_EQ(store.replace_clear_password("ann", "hunter2", token), c.result) << c.what;
    EXPECT_EQ(dir.read("users.txt"), c.file_after) << c.what;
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
         lock.advance(why);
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

// Writes bytes over the file at path in place: emptied, then written again.
void rewrite_in_place(int fd, const std::string& bytes) {
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Someone rewrites users.txt in place, as an editor without backup copies
// does, while a change reads it: the torn version that read catches is never
// taken for the accounts, nor written back.
TEST(FileStoreRead, AFileRewrittenInPlaceWhileReadIsNeverTakenForTheAccounts) {
  const int kAccounts = 300000;
  TempDir dir;
  const std::string whole = users_file_of(kAccounts);
  dir.write("users.txt", whole);
  FileStore store(dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(store.InitializeListing(why)) << why;
  // How long a read takes here, to aim the rewrite at its middle.
  auto start = std::chrono::steady_clock::now();
  Loaded timed;
  load_users(dir.file("users.txt"), timed);
  const auto read_time = std::chrono::steady_clock::now() - start;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fd = open(dir.file("users.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Edited since the program read it, so that the change reads it again.
    rewrite_in_place(fd, whole);
    std::thread editor([&] {
      std::this_thread::sleep_for(read_time * (round + 1) / 6);
      rewrite_in_place(fd, whole);
    });
    testing::internal::CaptureStderr();
    char name[32];
    std::snprintf(name, sizeof name, "user%07d", kAccounts - 1 - round);
    Change result = store.book(name, "AA", 3000, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    editor.join();
    close(fd);
    Loaded loaded;
    load_users(dir.file("users.txt"), loaded);
    ASSERT_EQ(loaded.accounts, kAccounts) << "accounts were lost";
    if (result == Change::kNotStored) {
      EXPECT_NE(said.find("it kept changing while it was read"), std::string::npos) << said;
    } else {
      ASSERT_EQ(result, Change::kDone) << said;
      EXPECT_EQ(loaded.list.find(name)->user_place, "AA");
    }
  }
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
