// Several copies of the program on one users file, as at several terminals:
// no change is lost and every check is made at the moment of saving.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "fixtures.h"
#include "runner.h"
#include "session.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kLoggedIn = kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu;

// Every account of the store as "name place price count", in the order of
// registration, and the damaged lines as they stand.
std::string accounts_in(const TempDir& dir, TestStore& store) {
  dir.write(".accounts.txt", store.contents(dir));
  Loaded loaded;
  load_users(dir.file(".accounts.txt"), loaded);
  std::string out;
  for (const userprofile* r = loaded.head; r != nullptr; r = r->next) {
    if (!is_account(*r)) {
      out += "damaged: " + damaged_line(*r) + "\n";
      continue;
    }
    char booking[64];
    std::snprintf(booking, sizeof booking, " %g %d", static_cast<double>(r->ticket_price), r->user_numtick);
    out += r->user_fname.str() + " " + r->user_place.str() + booking + "\n";
  }
  return out;
}

bool logs_in(const TempDir& dir, const std::string& name, const std::string& password,
             const RunOptions& options = RunOptions()) {
  RunResult r = run_program(dir.path(), login_keys(name, password) + kExitLoggedIn, options);
  return r.out.find(kLoginOk) != std::string::npos;
}

struct Interleaving {
  const char* what;
  std::string users;         // the file before either program starts
  std::string first_keys;    // typed at the first program before the second runs
  std::string first_waits;   // what the first program shows once it is there
  std::string second_keys;   // the second program's whole run
  std::string rest_keys;     // typed at the first program after the second ended
  std::string first_screen;  // the first program's whole output
  std::string accounts;      // accounts_in() afterwards
  // Passwords that must log in afterwards, and ones that must not.
  std::vector<std::pair<std::string, std::string>> good, bad;
};

// The first program loads, the second changes the file, the first changes it.
TEST(ConcurrentPrograms, TwoProgramsInterleaved) {
  const std::string free_ann = account_line("ann", "pw", "N/A 0.000000 0");
  const Interleaving cases[] = {
      {"a registration in each: both stay",
       "",
       "",
       "Enter:",
       register_keys("bob", "b") + kExit,
       register_keys("ann", "a") + kExit,
       kBanner + kMainMenu + kRegisterPrompts + kMainMenu + kFarewell,
       "bob N/A 0 0\nann N/A 0 0\n",
       {{"ann", "a"}, {"bob", "b"}},
       {}},
      {"the same name in both, taken while the password was typed: the first stays",
       "",
       "1\nann\n",
       "Enter password\n",
       register_keys("ann", "first") + kExit,
       "second\n" + kExit,
       kBanner + kMainMenu + kRegisterPrompts + kNameTaken + kMainMenu + kFarewell,
       "ann N/A 0 0\n",
       {{"ann", "first"}},
       {{"ann", "second"}}},
      {"the same name in both, taken before it was typed",
       "",
       "",
       "Enter:",
       register_keys("ann", "first") + kExit,
       "1\nann\n" + kExit,
       kBanner + kMainMenu + "Enter Username or Email\n" + kNameTaken + kMainMenu + kFarewell,
       "ann N/A 0 0\n",
       {{"ann", "first"}},
       {}},
      {"a login to an account made in the other",
       "",
       "",
       "Enter:",
       register_keys("ann", "pw") + kExit,
       login_keys("ann", "pw") + kExitLoggedIn,
       kLoggedIn + kFarewell,
       "ann N/A 0 0\n",
       {},
       {}},
      {"a booking made in the other shows in the status",
       free_ann,
       login_keys("ann", "pw"),
       "Exit - 8\n",
       login_keys("ann", "pw") + "1\nBB\n1\n2\n" + kExitLoggedIn,
       "2\n" + kExitLoggedIn,
       kLoggedIn + "You have booked 2 tickets for a sum total of P 10000.000000 for tour code BB\n" + kAfterEntry +
           kClientMenu + kFarewell,
       "ann BB 5000 2\n",
       {},
       {}},
      {"a booking raced by the other is refused and the other's stands",
       free_ann,
       login_keys("ann", "pw") + "1\nAA\n1\n",
       kCountPrompt,
       login_keys("ann", "pw") + "1\nBB\n1\n2\n" + kExitLoggedIn,
       "3\n" + kExitLoggedIn,
       kLoggedIn + kBookingPrompts + kCountPrompt + kCancelFirst + kAfterEntry + kClientMenu + kFarewell,
       "ann BB 5000 2\n",
       {},
       {}},
      {"a booking cancelled in both is refunded once",
       account_line("ann", "pw", "BB 5000.000000 2"),
       login_keys("ann", "pw"),
       "Exit - 8\n",
       login_keys("ann", "pw") + "4\n" + kExitLoggedIn,
       "4\n" + kExitLoggedIn,
       kLoggedIn + "You haven't booked a tour yet\n" + kAfterEntry + kClientMenu + kFarewell,
       "ann N/A 0 0\n",
       {},
       {}},
      {"a password changed in the other while the new one was typed stands",
       free_ann,
       login_keys("ann", "pw") + "5\npw\n",
       "Enter new password:\n",
       login_keys("ann", "pw") + "5\npw\nfrom second\n" + kExitLoggedIn,
       "from first\n" + kExitLoggedIn,
       kLoggedIn + "Enter your current password to continue:\nEnter new password:\n" + kAfterEntry + kClientMenu +
           kFarewell,
       "ann N/A 0 0\n",
       {{"ann", "from second"}},
       {{"ann", "from first"}, {"ann", "pw"}}},
      {"a password changed in the other is checked against the new one",
       free_ann,
       login_keys("ann", "pw"),
       "Exit - 8\n",
       login_keys("ann", "pw") + "5\npw\nfrom second\n" + kExitLoggedIn,
       "5\npw\nfrom first\n" + kExitLoggedIn,
       kLoggedIn + "Enter your current password to continue:\n" + kAfterEntry + kClientMenu + kInvalid + kClientMenu +
           kFarewell,
       "ann N/A 0 0\n",
       {{"ann", "from second"}},
       {{"ann", "from first"}}},
  };
  for (const auto& store : both_stores()) {
    for (const Interleaving& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": " + c.what);
      TempDir dir;
      store->seed(dir, c.users);
      const RunOptions options = store->options();
      Session first(dir.path(), options);
      first.type(c.first_keys);
      ASSERT_TRUE(first.wait_for(c.first_waits)) << first.out();
      RunResult second = run_program(dir.path(), c.second_keys, options);
      EXPECT_EQ(second.exit_status, 0);
      EXPECT_EQ(second.err, "");
      first.type(c.rest_keys);
      RunResult r = first.finish();
      EXPECT_EQ(r.out, c.first_screen);
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(accounts_in(dir, *store), c.accounts);
      for (const auto& [name, password] : c.good) EXPECT_TRUE(logs_in(dir, name, password, options)) << password;
      for (const auto& [name, password] : c.bad) EXPECT_FALSE(logs_in(dir, name, password, options)) << password;
    }
  }
}

void eight_programs_registering(TestStore& store);

TEST(ConcurrentPrograms, EightProgramsRegisteringAtOnceLoseNothing) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    eight_programs_registering(*store);
  }
}

void eight_programs_registering(TestStore& store) {
  TempDir dir;
  store.seed(dir, "");
  std::vector<std::unique_ptr<Session>> programs;
  std::set<std::string> expected;
  for (int p = 0; p < 8; ++p) programs.push_back(std::make_unique<Session>(dir.path(), store.options()));
  for (int p = 0; p < 8; ++p) {
    std::string keys;
    for (int i = 0; i < 5; ++i) {
      std::string name = "p" + std::to_string(p) + "n" + std::to_string(i);
      keys += register_keys(name, "pw");
      expected.insert(name);
    }
    programs[p]->type(keys + kExit);
  }
  for (auto& program : programs) {
    RunResult r = program->finish();
    EXPECT_EQ(r.exit_status, 0);
    // Eight at once may well wait more than a second for each other.
    EXPECT_EQ(without_lock_waits(r.err), "");
  }
  dir.write(".accounts.txt", store.contents(dir));
  Loaded loaded;
  load_users(dir.file(".accounts.txt"), loaded);
  EXPECT_EQ(loaded.damaged, 0);
  std::multiset<std::string> names;
  for (const userprofile* r = loaded.head; r != nullptr; r = r->next) names.insert(r->user_fname.str());
  EXPECT_EQ(names, std::multiset<std::string>(expected.begin(), expected.end()));
  // The database's programs leave the working directory as they found it,
  // but for the test's own hidden copies of the accounts.
  std::set<std::string> files = std::string(store.name()) == "users file"
                                    ? std::set<std::string>{"users.txt", "users.txt.lock", "users.history"}
                                    : std::set<std::string>{".contents.txt"};
  files.insert(".accounts.txt");
  EXPECT_EQ(dir.entries(), files);
}

TEST(ConcurrentPrograms, AProgramKilledHoldingTheLockDoesNotBlockTheNext) {
  TempDir dir;
  // A large file, so that a save holds the lock long enough to be caught.
  dir.write("users.txt", users_file_of(100000));
  Session holder(dir.path());
  ASSERT_TRUE(holder.wait_for("Enter:"));
  holder.type(register_keys("first", "pw"));
  // Catch the program while it holds the lock and freeze it there.
  bool caught = false;
  // Watched without a pause, and long: a loaded machine may be slow to begin.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    if (!lock_held(dir.file("users.txt.lock"))) continue;
    kill(holder.pid(), SIGSTOP);
    caught = lock_held(dir.file("users.txt.lock"));
    if (!caught) kill(holder.pid(), SIGCONT);
  }
  ASSERT_TRUE(caught) << "the registration never held the lock";
  kill(holder.pid(), SIGKILL);
  RunResult killed = holder.finish();
  EXPECT_EQ(killed.signal, SIGKILL);

  RunOptions options;
  options.timeout_seconds = 30;
  RunResult next = run_program(dir.path(), register_keys("second", "pw") + kExit, options);
  EXPECT_FALSE(next.timed_out) << "the next program waited for a dead one's lock";
  EXPECT_EQ(next.exit_status, 0);
  Loaded loaded;
  load_users(dir.file("users.txt"), loaded);
  ASSERT_TRUE(loaded.readable);
  EXPECT_EQ(loaded.damaged, 0);
  EXPECT_GE(loaded.accounts, 100001);
  EXPECT_TRUE(logs_in(dir, "second", "pw"));
}

// Whoever may write the users file may also lock it: the lock file made
// beside it has its owner (as root can give it), its group and its mode, with
// read and write for the owner added.
TEST(ConcurrentPrograms, TheLockFileTakesTheUsersFilesOwnerAndMode) {
  const struct { mode_t users, lock; } modes[] = {{0640, 0640}, {0660, 0660}, {0400, 0600}, {0444, 0644}};
  for (const auto& m : modes) {
    TempDir dir;
    dir.write("users.txt", account_line("ann", "pw", "N/A 0.000000 0"));
    chmod(dir.file("users.txt").c_str(), m.users);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.file("users.txt").c_str(), 65534, 65534), 0);
    }
    struct stat users {
    }, lock{};
    ASSERT_EQ(stat(dir.file("users.txt").c_str(), &users), 0);
    run_program(dir.path(), register_keys("bob", "pw") + kExit);
    ASSERT_EQ(stat(dir.file("users.txt.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, m.lock) << std::oct << m.users;
    EXPECT_EQ(lock.st_uid, users.st_uid);
    EXPECT_EQ(lock.st_gid, users.st_gid);
  }

  TempDir fresh;
  run_program(fresh.path(), register_keys("ann", "pw") + kExit);
  struct stat lock {};
  ASSERT_EQ(stat(fresh.file("users.txt.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
}

// Clerks who share the users file by its group, each save in turn: none is
// ever locked out, and the files keep the group. Either the files were
// given to the group by hand in a directory of that group that is not
// setgid, or the directory is the README's, group-writable and setgid, and
// fresh: the first program makes the files there.
TEST(ConcurrentPrograms, ClerksOfOneGroupShareTheFileAndItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as two users of one group";
  // getpwnam's answer is overwritten by the next call: copied at once.
  uid_t uids[2];
  gid_t gids[2];
  const char* names[] = {"nobody", "daemon"};
  for (int i = 0; i < 2; ++i) {
    const struct passwd* user = getpwnam(names[i]);
    if (user == nullptr) GTEST_SKIP() << "needs the system user " << names[i];
    uids[i] = user->pw_uid;
    gids[i] = user->pw_gid;
  }
  ASSERT_NE(uids[0], uids[1]);
  const gid_t kShared = 4242;  // neither clerk's own group
  const uid_t a_uid = uids[0], b_uid = uids[1];
  const gid_t a_gid = gids[0], b_gid = gids[1];
  const struct {
    const char* what;
    mode_t directory;
    bool files_by_hand;
    const char* accounts;
  } setups[] = {
      {"files given to the group by hand", 0770, true, "ann N/A 0 0\nbob N/A 0 0\ncarl N/A 0 0\ndave N/A 0 0\n"},
      {"a fresh setgid directory", 02770, false, "bob N/A 0 0\ncarl N/A 0 0\ndave N/A 0 0\n"},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.what);
    TempDir dir;
    dir.write("zandorik", TempDir::slurp(program_path()));
    chmod(dir.file("zandorik").c_str(), 0755);
    ASSERT_EQ(chown(dir.path().c_str(), 0, kShared), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), setup.directory), 0);
    if (setup.files_by_hand) {
      dir.write("users.txt", account_line("ann", "pw", "N/A 0.000000 0"));
      ASSERT_EQ(chown(dir.file("users.txt").c_str(), a_uid, kShared), 0);
      chmod(dir.file("users.txt").c_str(), 0660);
    }
    auto clerk = [&](uid_t uid, gid_t gid) {
      RunOptions options;
      options.program = dir.file("zandorik");
      options.in_child = [uid, gid] {
        gid_t groups[] = {kShared};
        if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      };
      return options;
    };
    // The one who does not own users.txt makes the lock file.
    const struct {
      const char* name;
      RunOptions options;
    } turns[] = {{"bob", clerk(b_uid, b_gid)}, {"carl", clerk(a_uid, a_gid)}, {"dave", clerk(b_uid, b_gid)}};
    for (const auto& turn : turns) {
      RunResult r = run_program(dir.path(), register_keys(turn.name, "pw") + kExit, turn.options);
      EXPECT_EQ(r.err, "") << turn.name;
      EXPECT_EQ(r.exit_status, 0) << turn.name;
    }
    EXPECT_EQ(accounts_in(dir, *file_store()), setup.accounts);
    struct stat users {
    }, lock{};
    ASSERT_EQ(stat(dir.file("users.txt").c_str(), &users), 0);
    ASSERT_EQ(stat(dir.file("users.txt.lock").c_str(), &lock), 0);
    EXPECT_EQ(users.st_gid, kShared);
    EXPECT_EQ(users.st_mode & 0777, 0660u);
    EXPECT_EQ(lock.st_gid, kShared);
    EXPECT_EQ(lock.st_mode & 0777, 0660u);
  }
}

// Clerks who share the users file through an ACL rather than a group: ann
// owns it, an ACL lets bob read and write it, and the directory lets both
// write. bob's save makes the file his and makes the lock file; ann, named
// in the ACL since, still logs in and books as herself, and bob saves
// after her. Each file keeps both clerks in.
TEST(ConcurrentPrograms, ClerksWhoShareTheFileByAnAclKeepEachOtherIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as two users";
  const struct passwd* found = getpwnam("nobody");
  if (found == nullptr) GTEST_SKIP() << "needs the system user nobody";
  const uid_t ann = found->pw_uid;
  const gid_t ann_gid = found->pw_gid;
  found = getpwnam("daemon");
  if (found == nullptr) GTEST_SKIP() << "needs the system user daemon";
  const uid_t bob = found->pw_uid;
  const gid_t bob_gid = found->pw_gid;
  ASSERT_NE(ann, bob);
  ASSERT_NE(ann_gid, bob_gid);
  const std::string a = std::to_string(ann), b = std::to_string(bob);
  TempDir dir;
  dir.write("zandorik", TempDir::slurp(program_path()));
  chmod(dir.file("zandorik").c_str(), 0755);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  ASSERT_TRUE(set_acl(dir.path(), "u::rwx,u:" + a + ":rwx,u:" + b + ":rwx,g::---,m::rwx,o::---"));
  dir.write("users.txt", account_line("ann", "pw"));
  ASSERT_EQ(chown(dir.file("users.txt").c_str(), ann, ann_gid), 0);
  ASSERT_EQ(chmod(dir.file("users.txt").c_str(), 0600), 0);
  ASSERT_TRUE(set_acl(dir.file("users.txt"), "u::rw-,u:" + b + ":rw-,g::---,m::rw-,o::---"));
  auto as = [&](uid_t uid, gid_t gid) {
    RunOptions options;
    options.program = dir.file("zandorik");
    options.in_child = [uid, gid] {
      gid_t groups[] = {gid};
      if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    };
    return options;
  };
  const RunOptions as_ann = as(ann, ann_gid), as_bob = as(bob, bob_gid);
  const std::string booked = "You have booked 2 tickets for a sum total of P 10000.000000 for tour code BB\n";
  const struct {
    const char* who;
    const RunOptions& options;
    std::string keys;
    std::string shows;  // what its run must show
  } turns[] = {
      {"bob registers", as_bob, register_keys("bob", "pw") + kExit, kRegisterPrompts + kMainMenu + kFarewell},
      {"ann books", as_ann, login_keys("ann", "pw") + "1\nBB\n1\n2\n2\n" + kExitLoggedIn, booked},
      {"bob registers carl", as_bob, register_keys("carl", "pw") + kExit, kRegisterPrompts + kMainMenu + kFarewell},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.who);
    RunResult r = run_program(dir.path(), turn.keys, turn.options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(turn.shows), std::string::npos) << r.out;
    EXPECT_TRUE(logs_in(dir, "ann", "pw", as_ann)) << "ann is locked out";
    EXPECT_TRUE(logs_in(dir, "bob", "pw", as_bob)) << "bob is locked out";
  }
  EXPECT_EQ(accounts_in(dir, *file_store()), "ann BB 5000 2\nbob N/A 0 0\ncarl N/A 0 0\n");
  // bob's last save made the file his: ann, its owner before, is named with
  // what she had, and the groups of each, which had nothing, still have it.
  const std::string both = "u::rw-,u:" + b + ":rw-,u:" + a + ":rw-,g::---,g:" + std::to_string(bob_gid) +
                           ":---,g:" + std::to_string(ann_gid) + ":---,m::rw-,o::---";
  EXPECT_EQ(acl_of(dir.file("users.txt")), both);
  EXPECT_EQ(acl_of(dir.file("users.txt.lock")), both.substr(0, both.find(",g::")) + ",g::---,g:" +
                                                     std::to_string(ann_gid) + ":---,m::rw-,o::---")
      << "the lock file bob made took the ACL users.txt had then";
}

const std::string kWaiting = "zandorik: waiting for another terminal to finish saving users.txt\n";

// A program that waits for the lock while the lock file is removed and made
// anew, and locked by another, must not take the old file's lock for the
// lock: it waits for the new one.
TEST(ConcurrentPrograms, ALockFileMadeAnewWhileAProgramWaitsIsWaitedFor) {
  TempDir dir;
  const std::string users = account_line("ann", "pw", "N/A 0.000000 0");
  dir.write("users.txt", users);
  auto old_lock = std::make_unique<HeldLock>(dir.file("users.txt.lock"));
  ASSERT_TRUE(old_lock->held());
  Session waiting(dir.path());
  waiting.type(register_keys("bob", "pw"));
  ASSERT_TRUE(waiting.wait_for_error(kWaiting));
  ASSERT_EQ(unlink(dir.file("users.txt.lock").c_str()), 0);
  HeldLock new_lock(dir.file("users.txt.lock"));
  ASSERT_TRUE(new_lock.held());
  old_lock.reset();
  // Once it waits in the kernel for the new file's lock it has let the old
  // one go, and said whatever it says of a second wait.
  ASSERT_TRUE(wait_until([&] { return lock_waited_for(dir.file("users.txt.lock")); }))
      << "it never waited for the new lock file";
  EXPECT_EQ(dir.read("users.txt"), users) << "saved while another held the lock";
  new_lock.release();
  waiting.type(kExit);
  RunResult r = waiting.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, kWaiting) << "the wait is said once";
  EXPECT_EQ(accounts_in(dir, *file_store()), "ann N/A 0 0\nbob N/A 0 0\n");
}

// users.txt a link, re-pointed to another file while a program waits for
// the lock: the change goes to the file the link names now, under that
// file's lock, and the file it named before is left alone.
TEST(ConcurrentPrograms, ALinkRePointedWhileAProgramWaitsIsFollowed) {
  TempDir dir;
  const std::string first = account_line("ann", "pw", "N/A 0.000000 0");
  dir.write("first.txt", first);
  dir.write("second.txt", account_line("carl", "pw", "N/A 0.000000 0"));
  ASSERT_EQ(symlink("first.txt", dir.file("users.txt").c_str()), 0);
  HeldLock first_lock(dir.file("first.txt.lock"));
  ASSERT_TRUE(first_lock.held());
  Session waiting(dir.path());
  waiting.type(register_keys("bob", "pw"));
  ASSERT_TRUE(waiting.wait_for_error("zandorik: waiting for another terminal to finish saving first.txt\n"));
  ASSERT_EQ(unlink(dir.file("users.txt").c_str()), 0);
  ASSERT_EQ(symlink("second.txt", dir.file("users.txt").c_str()), 0);
  {
    // Held meanwhile by a program on the new file: waited for as well.
    HeldLock second_lock(dir.file("second.txt.lock"));
    ASSERT_TRUE(second_lock.held());
    first_lock.release();
    ASSERT_TRUE(wait_until([&] { return lock_waited_for(dir.file("second.txt.lock")); }))
        << "it never waited for the lock of the file the link names now";
    EXPECT_EQ(dir.read("second.txt"), account_line("carl", "pw", "N/A 0.000000 0"))
        << "saved while another held the lock";
  }
  waiting.type(kExit);
  RunResult r = waiting.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(dir.read("first.txt"), first) << "the file the link named before is left alone";
  dir.write(".accounts.txt", dir.read("second.txt"));
  Loaded loaded;
  load_users(dir.file(".accounts.txt"), loaded);
  ASSERT_EQ(loaded.accounts, 2);
  EXPECT_EQ(loaded.head->user_fname, "carl");
  EXPECT_EQ(loaded.head->next->user_fname, "bob");
}

}  // namespace
