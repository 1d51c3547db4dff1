#include "stores/users_file/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.h"

namespace {

const std::string kToken =
    "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
    "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

std::string account(const std::string& name) { return name + " " + kToken + " N/A 0.000000 0\n"; }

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
         other.InitializeListing();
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
    store.InitializeListing();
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

TEST(FileStoreRefresh, AnUnreadableFileIsNotReadAgainUntilItChanges) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("users.txt").c_str(), 0755), 0);
  FileStore store(dir.file("users.txt"));
  testing::internal::CaptureStderr();
  store.InitializeListing();
  userprofile found;
  EXPECT_EQ(store.find("ann", found), Found::kNo);
  EXPECT_EQ(store.find("ann", found), Found::kNo);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zandorik: cannot read users.txt (it is a directory); it will not be saved over while "
            "it cannot be "
            "read\n");
  EXPECT_EQ(store.reads(), 1);

  // Once it reads whole, it is the list again, and saving is allowed.
  ASSERT_EQ(rmdir(dir.file("users.txt").c_str()), 0);
  dir.write("users.txt", account("ann"));
  EXPECT_EQ(store.find("ann", found), Found::kYes);
  EXPECT_EQ(store.reads(), 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.book("ann", "AA", 3000, 2), Change::kDone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dir.read("users.txt"), "ann " + kToken + " AA 3000.000000 2\n");
}

// A reload lets go of the old records only once the new file is open: one
// that cannot be opened leaves the accounts as they were last read.
TEST(FileStoreRefresh, AFileThatCannotBeOpenedKeepsTheRecordsLastRead) {
  TempDir dir;
  dir.write("users.txt", account("ann") + "bob " + kToken + " BB 5000.000000 1\n");
  FileStore store(dir.file("users.txt"));
  store.InitializeListing();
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
