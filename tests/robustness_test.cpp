// Bad input and bad surroundings: whatever is typed, and whatever state the
// users file or the disk is in, the program answers, ends with status 0, and
// keeps every account.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "accounts/password.h"
#include "fixtures.h"
#include "runner.h"
#include "session.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kMegabyte(1 << 20, 'z');

struct BadInput {
  const char* what;
  std::string users;  // the users file before the run
  std::string keys;
};

// Nothing in these dialogues completes a change, so the users file must come
// out exactly as it went in.
TEST(BadInput, AnsweredWithoutCrashHangOrChange) {
  const std::string ann = account_line("ann", "pw");
  const std::string in = "2\nann\npw\n";
  const BadInput cases[] = {
      {"a megabyte line at the main menu", ann, kMegabyte + "\n4\n\n"},
      {"a megabyte user name at login", ann, "2\n" + kMegabyte + "\npw\n4\n\n"},
      {"a megabyte password at login", ann, "2\nann\n" + kMegabyte + "\n4\n\n"},
      {"a megabyte tour code", ann, in + "1\n" + kMegabyte + "\n1\n8\n\n"},
      {"a megabyte without a line break", ann, kMegabyte},
      {"NUL bytes at the menus", ann, std::string("\0\n2\0\n", 5) + in + std::string("\0\n8\n\n", 5)},
      {"NUL bytes in a user name and password", ann, std::string("2\nan\0n\np\0w\n4\n\n", 14)},
      {"bytes that are not UTF-8", ann, "\xff\xfe\n2\n\xc3\x28\n\xa0\xa1\n" + in + "1\n\xe2\x82\n1\n8\n\n"},
      {"numbers beyond 32 bits at the menus", ann, "4294967297\n-2147483649\n" + in + "9223372036854775808\n8\n\n"},
      {"a count beyond 32 bits", ann, in + "1\nAA\n1\n2147483648\n8\n\n"},
      {"a plus or minus alone", ann, "+\n-\n" + in + "+\n-\n1\nAA\n1\n-\n8\n\n"},
      {"signs without digits then digits", ann, "+-2\n--4\n4\n\n"},
      {"control bytes and escapes", ann, "\x1b[2J\n\x04\n\x7f\n4\n\n"},
      {"CR alone as line ends", ann, "2\rann\rpw\r8\r\r"},
      {"only line breaks", ann, std::string(10000, '\n')},
      {"a users file with NUL bytes",
       std::string("a\0b ", 4) + kDummyToken + std::string(" N/A 0 0\nc\0\0d\n", 15) + ann, in + "8\n\n"},
      {"fields of 100 bytes and more",
       std::string(100, 'n') + " pw N/A 0 0\nbob " + std::string(300, 'p') + " N/A 0 0\n" + ann, in + "2\n8\n\n"},
      {"CR LF lines in the users file",
       "x " + kDummyToken + " N/A 0.000000 0\r\n" + ann.substr(0, ann.size() - 1) + "\r\n", in + "2\n8\n\n"},
  };
  for (const BadInput& c : cases) {
    TempDir dir;
    dir.write("users.txt", c.users);
    RunResult r = run_program(dir.path(), c.keys, RunOptions{nullptr, 30, "", {}, {}, {}});
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exit_status, 0) << c.what;
    EXPECT_EQ(r.out.rfind(kBanner + kMainMenu, 0), 0u) << c.what;
    EXPECT_EQ(dir.read("users.txt"), c.users) << c.what;
  }
}

TEST(BadInput, MegabyteNameRegistersItsFirst99Bytes) {
  TempDir dir;
  RunResult r = run_program(dir.path(), "1\n" + kMegabyte + "\n" + kMegabyte + "\n4\n\n");
  EXPECT_EQ(r.exit_status, 0);
  Loaded loaded;
  load_users(dir.file("users.txt"), loaded);
  ASSERT_EQ(loaded.accounts, 1);
  EXPECT_EQ(loaded.head->user_fname, std::string(99, 'z'));
}

// A whole session, cut short after every line and in the middle of every
// line: each run ends with status 0 and leaves a users file that loads whole.
TEST(BadInput, EndOfInputAtEveryRead) {
  const std::string lines[] = {"1", "ann", "pw", "2",  "ann",    "pw", "1", "AA",  "1",      "2", "2",
                               "3", "4",   "5",  "pw", "new pw", "6",  "2", "ann", "new pw", "8", ""};
  std::string script;
  std::vector<std::string> prefixes;
  for (const std::string& line : lines) {
    if (line.size() > 1) prefixes.push_back(script + line.substr(0, line.size() / 2));
    script += line + "\n";
    prefixes.push_back(script);
  }
  for (const std::string& prefix : prefixes) {
    TempDir dir;
    RunResult r = run_program(dir.path(), prefix);
    std::string shown = prefix.substr(prefix.size() > 20 ? prefix.size() - 20 : 0);
    EXPECT_EQ(r.exit_status, 0) << shown;
    EXPECT_FALSE(r.timed_out) << shown;
    if (prefix != script) {
      EXPECT_EQ(r.out.back(), '\n') << shown;
    }
    if (!dir.exists("users.txt")) continue;
    Loaded loaded;
    load_users(dir.file("users.txt"), loaded);
    EXPECT_TRUE(loaded.readable) << shown;
    EXPECT_EQ(loaded.damaged, 0) << shown;
    EXPECT_EQ(loaded.accounts, 1) << shown;
  }
}

const std::string kCannot = "Sorry, that cannot be done right now; nothing was changed\n";

// Every file of dir but the program's own copy and the lock file, hidden
// ones included, by name, with its bytes, or its target for a link.
std::map<std::string, std::string> files_of(const TempDir& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "zandorik" || name == "users.txt.lock") continue;
    struct stat info {};
    lstat(dir.file(name).c_str(), &info);
    char target[4096] = {};
    if (S_ISLNK(info.st_mode)) {
      files[name] = "link to " + std::string(target, readlink(dir.file(name).c_str(), target, sizeof target - 1));
    } else {
      files[name] = S_ISREG(info.st_mode) ? dir.read(name) : "not a file";
    }
  }
  closedir(d);
  return files;
}

// One reason a change cannot be stored, made in dir and then taken away.
struct Cause {
  const char* what;
  std::function<void(const TempDir&)> make;
  std::function<void(const TempDir&)> lift;
  std::string reason;
  bool as_nobody = false;
  std::function<void()> in_child = nullptr;  // for the run with the cause
  // Said at start-up, before the changes fail; and whether ann's account
  // can be read then.
  std::string said_first = "";
  bool ann_readable = true;
};

// text without its lines that start with prefix.
std::string without_lines_of(const std::string& text, const std::string& prefix) {
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) kept += text.substr(at, end - at);
    at = end;
  }
  return kept;
}

void chown_to_nobody(const TempDir& d, const std::string& name) {
  ASSERT_EQ(lchown(d.file(name).c_str(), 65534, 65534), 0) << name;
}

// With the cause in place, a booking and a registration are refused in
// words, nothing of them shows, and every file is left as it was; with the
// cause gone, the same dialogue is stored.
void check_cause(const TempDir& dir, const Cause& c) {
  SCOPED_TRACE(c.what);
  RunOptions options = c.as_nobody ? as_unprivileged_user(dir) : RunOptions();
  if (c.as_nobody && geteuid() == 0) chown_to_nobody(dir, ".");
  if (c.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  if (c.ann_readable) {
    dir.write("users.txt", users_file_of(2000) + account_line("ann", "pw"));
    if (c.as_nobody) chown_to_nobody(dir, "users.txt");
  }
  c.make(dir);
  const std::map<std::string, std::string> before = files_of(dir);
  RunOptions with_cause = options;
  if (c.in_child) with_cause.in_child = c.in_child;
  const std::string booking = login_keys("ann", "pw") + "1\nCC\n1\n3\n2\n6\n";
  const std::string registration = register_keys("bob", "pw") + login_keys("bob", "pw") + "4\n\n";
  const std::string keys = (c.ann_readable ? booking : "") + registration;
  RunResult r = run_program(dir.path(), keys, with_cause);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  std::string screen = kBanner + kMainMenu;
  std::string err = c.said_first;
  const std::string not_stored = "zandorik: could not save users.txt (" + c.reason + "); nothing was changed\n";
  if (c.ann_readable) {
    screen += kLoginPrompts + kLoginOk + kClientMenu + kBrochure + "\nEnter place code (eg: AA, BB)\n" +
              "\nWould You Like to Confirm Booking?\n[1] - Yes\n[2] - No\n" +
              "Enter the number of tickets you want to book?\n" + kCannot + kAfterEntry + kClientMenu +
              "You do not have a ticket booked yet\n" + kAfterEntry + kClientMenu +
              "You have been successfully logged out\n" + kAfterEntry + kMainMenu;
    err += not_stored;
  }
  screen += kRegisterPrompts + kCannot + kMainMenu + kLoginPrompts + "Sorry, no such user record was found\n" +
            kMainMenu + kFarewell;
  err += not_stored;
  EXPECT_EQ(r.out, screen);
  // A login stands though its record could not be written, said in a line
  // of its own; the history, where one could be written, is no change.
  EXPECT_EQ(without_lines_of(r.err, "zandorik: could not record the login in the history"), err);
  std::map<std::string, std::string> after = files_of(dir);
  after.erase("users.history");
  EXPECT_EQ(after, before) << "every file is as it was, and no temporary is left";

  c.lift(dir);
  RunResult again = run_program(dir.path(), keys, options);
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.err, "");
  Loaded loaded;
  load_users(dir.file("users.txt"), loaded);
  ASSERT_TRUE(loaded.readable) << loaded.why;
  ASSERT_EQ(loaded.accounts, c.ann_readable ? 2002 : 1);
  const userprofile* bob = loaded.list.find("bob");
  EXPECT_NE(bob, nullptr) << "the registration was stored once the cause was gone";
  if (c.ann_readable) {
    const userprofile* ann = loaded.list.find("ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->user_place, "CC") << "the booking was stored once the cause was gone";
    EXPECT_EQ(ann->user_numtick, 3);
  }
}

TEST(SaveFailure, IsToldToTheClientAndChangesNothingUntilTheCauseIsGone) {
  auto nothing = [](const TempDir&) {};
  auto dir_mode = [](mode_t mode) { return [mode](const TempDir& d) { chmod(d.path().c_str(), mode); }; };
  auto lock_file = [](const TempDir& d) {
    d.write("users.txt.lock", "");
    chown_to_nobody(d, "users.txt.lock");
  };
  const Cause causes[] = {
      {"a file-size limit", nothing, nothing, "write failed: File too large", false,
       [] {
         // As a shell leaves it: the program must not die of the signal.
         signal(SIGXFSZ, SIG_DFL);
         struct rlimit limit {
           64 * 1024, 64 * 1024
         };
         setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"a directory no temporary file can be made in",
       [&](const TempDir& d) {
         lock_file(d);
         chmod(d.path().c_str(), 0555);
       },
       dir_mode(0755), "cannot create a temporary file: Permission denied", true},
      {"a directory no lock file can be made in", dir_mode(0555), dir_mode(0755),
       "cannot create users.txt.lock: Permission denied", true},
      // A rename needs only the directory: the file's own mode must be
      // asked. The lock file made meanwhile must not keep its owner out.
      {"users.txt of mode 0400", [](const TempDir& d) { chmod(d.file("users.txt").c_str(), 0400); },
       [](const TempDir& d) { chmod(d.file("users.txt").c_str(), 0600); },
       "this user may not write it: Permission denied", true},
      {"a lock file of another user's",
       [](const TempDir& d) {
         d.write("users.txt.lock", "");
         chmod(d.file("users.txt.lock").c_str(), 0644);
       },
       [](const TempDir& d) { chown_to_nobody(d, "users.txt.lock"); },
       "users.txt.lock is not writable: chmod 660 users.txt.lock", true},
      {"a lock file that is a link to a file",
       [](const TempDir& d) {
         d.write("precious.txt", "not to be written\n");
         ASSERT_EQ(symlink("precious.txt", d.file("users.txt.lock").c_str()), 0);
       },
       [](const TempDir& d) { unlink(d.file("users.txt.lock").c_str()); },
       "cannot open users.txt.lock: it is a symbolic link"},
      {"a lock file that is a link to nothing",
       [](const TempDir& d) { ASSERT_EQ(symlink("gone.txt", d.file("users.txt.lock").c_str()), 0); },
       [](const TempDir& d) { unlink(d.file("users.txt.lock").c_str()); },
       "cannot open users.txt.lock: it is a symbolic link"},
      {"a lock file that is a directory", [](const TempDir& d) { mkdir(d.file("users.txt.lock").c_str(), 0755); },
       [](const TempDir& d) { rmdir(d.file("users.txt.lock").c_str()); }, "cannot open users.txt.lock: Is a directory"},
      {"a lock file that is a named pipe", [](const TempDir& d) { mkfifo(d.file("users.txt.lock").c_str(), 0600); },
       [](const TempDir& d) { unlink(d.file("users.txt.lock").c_str()); },
       "cannot open users.txt.lock: it is not a regular file"},
  };
  for (const Cause& c : causes) {
    TempDir dir;
    check_cause(dir, c);
  }
}

// The rewrites no client asked for, of an older file's clear passwords at
// start-up and at the login that proves one, and after a wrong current
// password, tell the client nothing when they cannot be saved: standard
// error alone says so.
TEST(SaveFailure, RewritesNoClientAskedForAreSaidOnStandardErrorOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  TempDir dir;
  const std::string users = "ann clear N/A 0.000000 0\n";
  dir.write("users.txt", users);
  RunOptions options = as_unprivileged_user(dir);
  chown_to_nobody(dir, ".");
  chown_to_nobody(dir, "users.txt");
  chmod(dir.file("users.txt").c_str(), 0400);
  RunResult r = run_program(dir.path(), login_keys("ann", "clear") + "5\nwrong\n8\n\n", options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu +
                       "Enter your current password to continue:\n" + kAfterEntry + kClientMenu + kFarewell);
  const std::string not_stored =
      "zandorik: could not save users.txt (this user may not write it: Permission denied); nothing was changed\n";
  EXPECT_EQ(r.err, not_stored + not_stored +
                       "zandorik: a password kept in the clear could not be stored hashed at login; it stays so for "
                       "now\n" +
                       not_stored);
  EXPECT_EQ(dir.read("users.txt"), users);
}

// An older scheme's hash that the login cannot replace by its token logs in
// all the same, kept as it was, and standard error says why.
TEST(SaveFailure, AnOlderHashThatCannotBeReplacedStillLogsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  TempDir dir;
  const std::string users = "ann " + older_hash("$6$", "pw") + " N/A 0.000000 0\n";
  dir.write("users.txt", users);
  RunOptions options = as_unprivileged_user(dir);
  chown_to_nobody(dir, ".");
  chown_to_nobody(dir, "users.txt");
  chmod(dir.file("users.txt").c_str(), 0400);
  RunResult r = run_program(dir.path(), login_keys("ann", "pw") + "8\n\n", options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(r.err,
            "zandorik: could not save users.txt (this user may not write it: Permission denied); nothing was "
            "changed\n"
            "zandorik: a password kept as an older scheme's hash could not be replaced by an Argon2id token at "
            "login; it stays so for now\n");
  EXPECT_EQ(dir.read("users.txt"), users);
}

// A file system of its own, mounted for the test and gone with it.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(SaveFailure, AFullDiskIsToldAndChangesNothing) {
  TempDir dir;
  SmallDisk disk(dir.path());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
  auto fill = [](const TempDir& d) {
    d.write("users.txt.lock", "");
    // What is left after the filler is less than the users file's new copy.
    std::string filler(640 * 1024, 'f');
    d.write("filler", filler);
  };
  check_cause(dir, {"a full disk", fill, [](const TempDir& d) { unlink(d.file("filler").c_str()); },
                    "write failed: No space left on device"});
}

struct Unreadable {
  const char* what;
  std::function<void(const TempDir&)> make;
  const char* reason;
};

// An agency with no accounts would tell each client that theirs is not
// there: the dialogue does not start.
TEST(UnreadableUsersFile, IsReportedAndNeverSavedOver) {
  const Unreadable cases[] = {
      {"a directory", [](const TempDir& d) { mkdir(d.file("users.txt").c_str(), 0755); }, "it is a directory"},
      {"a FIFO", [](const TempDir& d) { mkfifo(d.file("users.txt").c_str(), 0644); }, "it is not a regular file"},
      {"no permission",
       [](const TempDir& d) {
         d.write("users.txt", account_line("ann", "pw"));
         chmod(d.file("users.txt").c_str(), 0);
       },
       "Permission denied"},
      // Saved over, the link would be replaced by a file of one account, cut
      // off from the real file when it comes back.
      {"a link to a file that is not there",
       [](const TempDir& d) { ASSERT_EQ(symlink("elsewhere/users.txt", d.file("users.txt").c_str()), 0); },
       "it is a link to a file that does not exist"},
  };
  for (const Unreadable& c : cases) {
    TempDir dir;
    c.make(dir);
    RunOptions options = as_unprivileged_user(dir);
    RunResult r = run_program(dir.path(), register_keys("bob", "pw") + login_keys("bob", "pw") + "8\n\n", options);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.err, std::string("zandorik: cannot read users.txt (") + c.reason + "); the accounts cannot be opened\n")
        << c.what;
    EXPECT_EQ(r.out, kBanner) << c.what << ": no dialogue";
    chmod(dir.file("users.txt").c_str(), 0644);
    EXPECT_FALSE(dir.exists("users.txt.lock")) << c.what << ": nothing was saved";
  }
  TempDir dir;
  dir.write("users.txt", account_line("ann", "pw"));
  chmod(dir.file("users.txt").c_str(), 0);
  run_program(dir.path(), register_keys("bob", "pw") + "4\n\n", as_unprivileged_user(dir));
  chmod(dir.file("users.txt").c_str(), 0644);
  EXPECT_EQ(dir.read("users.txt"), account_line("ann", "pw")) << "the unreadable file is left alone";
}

// A users file that this user may write but not read, made so while a
// change is typed, or put there so by another hand: written from what the
// program last read, the save would drop whatever it could not read since,
// so the change is refused and the file left byte for byte.
TEST(UnreadableUsersFile, OneThatCanBeWrittenButNotReadIsNeverSavedOver) {
  const struct {
    const char* what;
    bool there_at_start;  // or put there at the prompt, by another hand
    std::string before;   // keys typed before the file turns unreadable
    std::string prompt;   // the prompt it turns unreadable at
    std::string after;    // the keys of the change, typed then
  } cases[] = {
      {"a registration", true, "1\nbob\n", "Enter password\n", "pw\n" + kExit},
      {"a booking", true, login_keys("ann", "pw") + "1\nCC\n1\n", kCountPrompt, "3\n" + kExitLoggedIn},
      {"a password change", true, login_keys("ann", "pw") + "5\npw\n", "Enter new password:\n",
       "new\n" + kExitLoggedIn},
      {"the first registration", false, "1\nbob\n", "Enter password\n", "pw\n" + kExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RunOptions options = as_unprivileged_user(dir);
    if (geteuid() == 0) chown_to_nobody(dir, ".");
    const std::string users = users_file_of(20) + account_line("ann", "pw");
    auto put_users = [&](mode_t mode) {
      dir.write("users.txt", users);
      if (geteuid() == 0) chown_to_nobody(dir, "users.txt");
      ASSERT_EQ(chmod(dir.file("users.txt").c_str(), mode), 0);
    };
    if (c.there_at_start) put_users(0600);
    Session program(dir.path(), options);
    program.type(c.before);
    ASSERT_TRUE(program.wait_for(c.prompt)) << program.out() << program.err();
    if (c.there_at_start) {
      ASSERT_EQ(chmod(dir.file("users.txt").c_str(), 0200), 0);
    } else {
      put_users(0200);
    }
    program.type(c.after);
    RunResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(c.prompt + kCannot), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "zandorik: cannot read users.txt (Permission denied); it will not be saved over while it cannot be "
              "read\nzandorik: could not save users.txt (saving is refused because it could not be read: Permission "
              "denied); nothing was changed\n");
    struct stat info {};
    stat(dir.file("users.txt").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0200u) << "the file is the one that was there";
    chmod(dir.file("users.txt").c_str(), 0600);
    EXPECT_EQ(dir.read("users.txt"), users);
  }
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

// Starts a registration of name in dir with its input left open, so the
// program stays alive after the save until it is killed.
std::unique_ptr<Session> start_registration(const std::string& dir, const std::string& name) {
  auto program = std::make_unique<Session>(dir);
  program->type("1\n" + name + "\npw\n");
  return program;
}

// Removes the temporaries that killed saves left; true when there were any.
bool remove_temporaries(const TempDir& dir) {
  bool any = false;
  for (const std::string& name : dir.entries()) {
    if (name.rfind(".users.txt.zandorik-tmp-", 0) != 0) continue;
    std::remove(dir.file(name).c_str());
    any = true;
  }
  return any;
}

// Whether a save of users.txt is under way in dir: its temporary file is there.
bool saving(const TempDir& dir) {
  for (const std::string& name : dir.entries())
    if (name.rfind(".users.txt.zandorik-tmp-", 0) == 0) return true;
  return false;
}

// How much of a save's temporary file in dir is written; -1 when none is.
off_t temporary_written(const TempDir& dir) {
  for (const std::string& name : dir.entries()) {
    if (name.rfind(".users.txt.zandorik-tmp-", 0) != 0) continue;
    struct stat info {};
    if (stat(dir.file(name).c_str(), &info) == 0) return info.st_size;
  }
  return -1;
}

// Kills the program at moments spread over its save of a large file, each
// found from the save's own marks (its temporary file made, written to a
// chosen share of the new file, the file renamed) rather than from a
// clock: every time, users.txt is the old file or the new one, whole.
TEST(CrashSafety, KilledDuringSaveLeavesOldOrNewFileWhole) {
  TempDir dir;
  std::string current = users_file_of(100000);
  dir.write("users.txt", current);
  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  int saw_old = 0, saw_new = 0, mid_save = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "new" + std::to_string(round);
    const ino_t before = inode_of(dir.file("users.txt"));
    const auto whole = static_cast<double>(current.size() + name.size() + 114);
    std::unique_ptr<Session> program = start_registration(dir.path(), name);
    auto landed = [&] { return inode_of(dir.file("users.txt")) != before; };
    ASSERT_TRUE(wait_until([&] { return saving(dir) || landed(); })) << "no save began";
    // The point of the test: a kill the moment the save begins, once it has
    // landed, or once a share of the new file chosen by chance is written.
    if (round % 4 == 1) {
      ASSERT_TRUE(wait_until(landed));
    } else if (round % 4 != 0) {
      const auto aim = static_cast<off_t>(whole * share(random));
      ASSERT_TRUE(wait_until([&] { return temporary_written(dir) >= aim || landed(); }));
    }
    program.reset();  // killed

    std::string now = dir.read("users.txt");
    Loaded loaded;
    load_users(dir.file("users.txt"), loaded);
    ASSERT_TRUE(loaded.readable);
    ASSERT_EQ(loaded.damaged, 0);
    if (now == current) {
      ++saw_old;
    } else {
      ASSERT_EQ(now.substr(0, current.size()), current);
      ASSERT_EQ(now.substr(current.size(), name.size() + 11), name + " $argon2id$");
      ASSERT_EQ(now.size(), current.size() + name.size() + 114);
      ++saw_new;
      current = now;
    }
    mid_save += remove_temporaries(dir);
  }
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
  EXPECT_GT(mid_save, 0) << "no kill landed inside a save";
  std::printf("kills: %d before the save landed, %d after, %d in the middle of writing\n", saw_old, saw_new, mid_save);
}

TEST(UsersFileLink, ASavedLinkStillLeadsToTheFileItNamed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0755), 0);
  dir.write("shared/real.txt", account_line("ann", "pw"));
  ASSERT_EQ(symlink("shared/real.txt", dir.file("users.txt").c_str()), 0);
  RunResult r = run_program(dir.path(), register_keys("bob", "pw") + login_keys("bob", "pw") + "8\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(kLoginOk), std::string::npos);
  struct stat link {};
  ASSERT_EQ(lstat(dir.file("users.txt").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link is still a link";
  Loaded loaded;
  load_users(dir.file("shared/real.txt"), loaded);
  EXPECT_EQ(loaded.accounts, 2) << "the file it leads to was saved";
  // The temporary file and the lock lie beside the real file, so that every
  // link to it shares one lock.
  EXPECT_TRUE(dir.exists("shared/real.txt.lock"));
  EXPECT_FALSE(dir.exists("users.txt.lock"));
  for (const char* where : {".", "shared"})
    for (const std::string& name : dir.entries(where)) EXPECT_EQ(name.find("tmp-"), std::string::npos) << where;
}

// A termination that comes in the middle of a save waits for the save to
// end: nothing is left behind and the file holds the change, whole.
TEST(CrashSafety, TerminationDuringASaveWaitsForItsEnd) {
  TempDir dir;
  std::string before = users_file_of(100000);
  dir.write("users.txt", before);
  // A save seen only once it has landed, as a loaded machine may show it,
  // tells nothing: another registration is made then.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "no save was ever caught in the middle";
    const std::string name = "last" + std::to_string(attempt);
    const ino_t old = inode_of(dir.file("users.txt"));
    std::unique_ptr<Session> program = start_registration(dir.path(), name);
    auto landed = [&] { return inode_of(dir.file("users.txt")) != old; };
    ASSERT_TRUE(wait_until([&] { return saving(dir) || landed(); }, 120)) << "no save began";
    if (landed() && !saving(dir)) {
      program.reset();
      before = dir.read("users.txt");
      continue;
    }
    kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->finish().signal, SIGTERM) << "the termination still takes effect";
    EXPECT_FALSE(remove_temporaries(dir)) << "no temporary file is left behind";
    std::string after = dir.read("users.txt");
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.substr(before.size(), name.size() + 11), name + " $argon2id$") << "the save was finished";
    return;
  }
}

// Only what a killed save leaves goes: an agency's own copies beside the
// file, however they are named, stay.
TEST(CrashSafety, LeftoversOfKilledSavesGoWithTheNextSave) {
  TempDir dir;
  dir.write("users.txt", account_line("ann", "pw"));
  const char* leftover = ".users.txt.zandorik-tmp-Ab3xY9";
  const char* kept[] = {"users.txt.tmp-backup",           "users.txt.tmp-241224",
                        "users.txt.tmp-Ab3xY9",           ".users.txt.zandorik-tmp-notmine",
                        ".other.txt.zandorik-tmp-Ab3xY9", "users.txt.bak"};
  dir.write(leftover, "left by a killed save");
  for (const char* name : kept) dir.write(name, "the agency's own");
  run_program(dir.path(), register_keys("bob", "pw") + "4\n\n");
  EXPECT_FALSE(dir.exists(leftover));
  for (const char* name : kept) EXPECT_EQ(dir.read(name), "the agency's own") << name;
}

// Address space the program runs in but Argon2id's 64 MiB does not fit.
RunOptions with_address_space(rlim_t mib) {
  RunOptions options;
  options.in_child = [mib] {
    struct rlimit limit {
      mib << 20, mib << 20
    };
    setrlimit(RLIMIT_AS, &limit);
  };
  return options;
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer needs far more address space than any limit leaves"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

// Out of memory, a right password is never taken for a wrong one, nor is a
// registration dropped without a word.
TEST(OutOfMemory, CommandsSaySoAndChangeNothing) {
  SKIP_UNDER_ASAN();
  struct Case {
    const char* what;
    std::string keys;
    std::string screen;
  };
  const Case cases[] = {
      {"a login with the right password", login_keys("ann", "pw") + "4\n\n",
       kBanner + kMainMenu + kLoginPrompts + kCannot + kMainMenu + kFarewell},
      {"a registration", register_keys("bob", "pw") + "4\n\n",
       kBanner + kMainMenu + kRegisterPrompts + kCannot + kMainMenu + kFarewell},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("users.txt", account_line("ann", "pw"));
    RunResult r = run_program(dir.path(), c.keys, with_address_space(32));
    EXPECT_EQ(r.exit_status, 0) << c.what;
    EXPECT_EQ(r.out, c.screen) << c.what;
    EXPECT_EQ(r.err, "zandorik: not enough memory to do that\n") << c.what;
    EXPECT_EQ(dir.read("users.txt"), account_line("ann", "pw")) << c.what;
  }
}

TEST(OutOfMemory, ALoadThatCannotFinishEndsTheProgramAndSavesNothing) {
  SKIP_UNDER_ASAN();
  TempDir dir;
  // With a clear password, which a load that finished would save hashed.
  const std::string users = users_file_of(200000) + "old clear N/A 0.000000 0\n";
  dir.write("users.txt", users);
  RunResult r = run_program(dir.path(), "4\n\n", with_address_space(24));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "zandorik: not enough memory to read users.txt; nothing was saved\n");
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(dir.read("users.txt"), users);
}

// Hashing at start-up that finds no memory leaves the clear passwords as
// they are, in the file and in memory: they still log in, and are hashed at
// a later start.
TEST(OutOfMemory, ClearPasswordsThatCannotBeHashedAtStartUpAreKeptAsTheyWere) {
  SKIP_UNDER_ASAN();
  TempDir dir;
  const std::string users =
      account_line("ann", "pw") + "old clear BB 5000.000000 2\nthis line is damaged\ncy secret N/A 0.000000 0\n";
  dir.write("users.txt", users);
  RunResult r = run_program(dir.path(), login_keys("old", "clear") + "8\n\n", with_address_space(32));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(r.err,
            "zandorik: users.txt line 3 is damaged; it is kept as it is and is no account\n"
            "zandorik: not enough memory to replace a password kept in the clear by its hash at login; it stays so for "
            "now\n");
  EXPECT_EQ(dir.read("users.txt"), users);
}

// However many cores there are, no more hash at once than the memory the
// program may take holds; here that is one, and every password is hashed.
TEST(OutOfMemory, HashingAtStartUpTakesNoMoreThreadsThanTheMemoryHolds) {
  SKIP_UNDER_ASAN();
  TempDir dir;
  std::string users;
  for (int i = 0; i < 6; ++i) users += "u" + std::to_string(i) + " pw" + std::to_string(i) + " N/A 0.000000 0\n";
  dir.write("users.txt", users);
  RunResult r = run_program(dir.path(), "4\n\n", with_address_space(160));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  Loaded after;
  load_users(dir.file("users.txt"), after);
  ASSERT_EQ(after.accounts, 6);
  int i = 0;
  for (const userprofile* u = after.head; u != nullptr; u = u->next, ++i) {
    EXPECT_TRUE(is_password_token(u->user_password)) << u->user_fname.str() << " left in the clear";
    EXPECT_TRUE(password_matches("pw" + std::to_string(i), u->user_password)) << u->user_fname.str();
  }
}

// A kept line costs about its own size in memory, to load and to save.
TEST(BadInput, AHugeDamagedLineCostsAboutItsOwnSize) {
  TempDir dir;
  const long kLine = 64 << 20;
  {
    std::ofstream out(dir.file("users.txt"), std::ios::binary);
    out << account_line("ann", "pw");
    const std::string piece(1 << 20, 'x');
    for (long done = 0; done < kLine; done += static_cast<long>(piece.size())) out << piece;
    out << "\n";
  }
  const long line_kib = kLine / 1024;
  RunResult loaded = run_program(dir.path(), "4\n\n");
  EXPECT_EQ(loaded.exit_status, 0);
  EXPECT_LT(loaded.peak_kib, line_kib * 3 / 2) << "loading";
  // A registration also hashes, in Argon2id's 64 MiB.
  RunResult saved = run_program(dir.path(), register_keys("bob", "pw") + "4\n\n");
  EXPECT_EQ(saved.exit_status, 0);
  EXPECT_LT(saved.peak_kib, line_kib * 3 / 2 + 64 * 1024) << "saving";
  Loaded after;
  load_users(dir.file("users.txt"), after);
  ASSERT_EQ(after.damaged, 1);
  EXPECT_EQ(after.accounts, 2);
  EXPECT_EQ(damaged_line(*after.head->next), std::string(kLine, 'x')) << "kept byte for byte";
}

TEST(Startup, StandardInputLeftNonBlockingIsWaitedFor) {
  TempDir dir;
  RunOptions options;
  options.in_child = [] { fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK); };
  Session program(dir.path(), options);
  // Asleep until input comes, rather than taking the empty input for its end.
  ASSERT_TRUE(program.wait_for("Enter:"));
  ASSERT_TRUE(wait_until([&] { return waits_for_input(program.pid()); })) << "the program did not wait for input";
  program.type("3\n");
  ASSERT_TRUE(program.wait_for("PRICE LIST"));
  // Asleep again before the next line is typed, so that it comes after a
  // second empty read.
  ASSERT_TRUE(program.wait_for("Enter:"));
  ASSERT_TRUE(wait_until([&] { return waits_for_input(program.pid()); })) << "the program did not wait again";
  program.type("4\n\n");
  RunResult r = program.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kBrochure + kMainMenu + kFarewell);
}

// What was typed, passwords included, never goes to a core file.
TEST(Startup, CoreDumpsAreOff) {
  TempDir dir;
  RunOptions options;
  // Started as from a shell that allows core files, as far as this user may.
  options.in_child = [] {
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max = geteuid() == 0 ? RLIM_INFINITY : core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
  };
  if (geteuid() != 0) GTEST_SKIP() << "only root may allow core files here";
  Session program(dir.path(), options);
  ASSERT_TRUE(program.wait_for("Enter:"));
  std::string limits = TempDir::slurp("/proc/" + std::to_string(program.pid()) + "/limits");
  std::size_t line = limits.find("Max core file size");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream fields(limits.substr(line + std::strlen("Max core file size")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  program.type("4\n\n");
  EXPECT_EQ(program.finish().exit_status, 0);
}

// What was typed, passwords included, is out of reach of another program of
// the same user too: while the program waits for a password, a process of
// that user can neither read its memory nor its environment.
TEST(Startup, AnotherProcessOfTheSameUserCannotReadTheProgramsMemory) {
  TempDir dir;
  RunOptions options = as_unprivileged_user(dir);
  // The program's user, which the prober becomes; looked up here, as the
  // child may not allocate.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (geteuid() == 0) {
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    chown_to_nobody(dir, ".");
  }
  Session program(dir.path(), options);
  program.type("1\nbob\n");
  ASSERT_TRUE(program.wait_for("Enter password\n"));
  ASSERT_TRUE(wait_until([&] { return waits_for_input(program.pid()); })) << "the program did not wait";
  for (const char* file : {"mem", "environ"}) {
    SCOPED_TRACE(file);
    const std::string path = "/proc/" + std::to_string(program.pid()) + "/" + file;
    pid_t prober = fork();
    ASSERT_GE(prober, 0);
    if (prober == 0) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
      const int fd = open(path.c_str(), O_RDONLY);
      _exit(fd >= 0 ? 1 : errno == EACCES ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(prober, &status, 0), prober);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: opened; 2: refused for another reason; 126: not the program's user.
    EXPECT_EQ(WEXITSTATUS(status), 0) << path;
  }
  program.type("pw\n4\n\n");
  EXPECT_EQ(program.finish().exit_status, 0);
}

// A write that a signal cuts short (EINTR, as a blocking write to a terminal
// sees when a handler without SA_RESTART runs) is made again, never dropped:
// each write of one dialogue in turn fails so once, and every byte of the
// screen and of standard error still comes out, with the booking stored. A
// read of the input so cut short is made again too.
TEST(InterruptedWrites, EveryWriteOfTheDialogueStillComesOut) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_FAIL() << "strace is not installed";
  // A damaged line, so that standard error has its say too.
  const std::string before = "only three fields\n" + account_line("ann", "pw");
  const std::string after = "only three fields\n" + account_line("ann", "pw", "AA 3000.000000 2");
  const std::string keys = login_keys("ann", "pw") + "1\nAA\n1\n2\n" + kExitLoggedIn;
  const std::string out = kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kBookingPrompts +
                          kCountPrompt + "Bookings Done!!\n" + kPause + kAfterEntry + kClientMenu + kFarewell;
  const std::string err = "zandorik: users.txt line 1 is damaged; it is kept as it is and is no account\n";
  auto traced = [](std::vector<std::string> strace) {
    RunOptions options;
    options.wrapper = std::move(strace);
    // LeakSanitizer, in the sanitized build, cannot work under a tracer.
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return options;
  };
  // The run's calls, numbered as the tracer numbers them for inject's
  // "when": every write, and the reads of standard input (the loader's own
  // reads come first and are none of the program's).
  TempDir counted;
  counted.write("users.txt", before);
  RunResult clean = run_program(counted.path(), keys,
                                traced({"strace", "-f", "-o", counted.file("trace.log"), "-e", "trace=read,write"}));
  ASSERT_EQ(clean.out, out);
  ASSERT_EQ(clean.err, err);
  std::vector<std::pair<std::string, int>> cuts;
  int writes = 0, reads = 0, to_out = 0, to_err = 0;
  for (const std::string& line : lines_of(counted.read("trace.log"))) {
    if (line.find(" write(") != std::string::npos) {
      cuts.emplace_back("write", ++writes);
      to_out += line.find(" write(1,") != std::string::npos;
      to_err += line.find(" write(2,") != std::string::npos;
    } else if (line.find(" read(") != std::string::npos) {
      ++reads;
      if (line.find(" read(0,") != std::string::npos) cuts.emplace_back("read", reads);
    }
  }
  ASSERT_GT(to_out, 3) << counted.read("trace.log");
  ASSERT_GT(to_err, 0) << counted.read("trace.log");
  ASSERT_GT(cuts.size(), static_cast<std::size_t>(writes)) << "no read of the input" << counted.read("trace.log");
  for (const auto& [call, k] : cuts) {
    const std::string what = call + " " + std::to_string(k) + " interrupted";
    TempDir dir;
    dir.write("users.txt", before);
    RunResult r = run_program(dir.path(), keys,
                              traced({"strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                      "inject=" + call + ":error=EINTR:when=" + std::to_string(k)}));
    EXPECT_EQ(r.exit_status, 0) << what;
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
    EXPECT_EQ(dir.read("users.txt"), after) << what;
  }
}

// Whether the bytes lie anywhere in the writable memory of the process.
bool memory_holds(pid_t pid, const std::string& bytes) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[1] != 'w') continue;
    // The sanitizers' shadow maps span terabytes that hold no data.
    if (end - begin > (1ul << 30)) continue;
    std::string region(end - begin, '\0');
    memory.clear();
    memory.seekg(static_cast<std::streamoff>(begin));
    if (!memory.read(region.data(), static_cast<std::streamsize>(region.size()))) continue;
    if (region.find(bytes) != std::string::npos) return true;
  }
  return false;
}

// Once a password is checked, no copy of it is left in the program's
// memory: not in the input buffer, not in a string, not in freed heap; nor
// when it was checked against an older scheme's hash by libxcrypt or
// libsodium and then hashed anew.
TEST(Secrets, TypedPasswordsAreWipedOnceUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  // Long enough that freed memory keeps some of it past the allocator's own
  // pointers at its start.
  const std::string password = "Zq7-unlikely-secret-4711-and-then-some-more";
  for (const std::string& stored : {hash_password(password), older_hash("$6$", password),
                                    older_hash("$y$", password), older_hash("$argon2i$", password)}) {
    TempDir dir;
    dir.write("users.txt", "ann " + stored + " N/A 0.000000 0\n");
    Session program(dir.path());
    ASSERT_TRUE(program.wait_for("Enter:"));
    program.type(login_keys("ann", password));
    ASSERT_TRUE(program.wait_for("Login successful!")) << stored;
    ASSERT_TRUE(program.wait_for("Exit - 8"));
    // A wrong one, checked and refused, goes too; a new one, hashed, as well.
    program.type("5\n" + password + "-wrong\n");
    ASSERT_TRUE(program.wait_for("Exit - 8"));
    program.type("5\n" + password + "\nNew-unlikely-secret-0815\n");
    ASSERT_TRUE(program.wait_for("Exit - 8"));
    ASSERT_TRUE(memory_holds(program.pid(), "Book Package - 1")) << "the memory can be read";
    // Pieces past the allocator's pointers, of the whole and of what a string
    // growing byte by byte would have left on the way.
    EXPECT_FALSE(memory_holds(program.pid(), password.substr(password.size() - 16))) << stored;
    EXPECT_FALSE(memory_holds(program.pid(), password.substr(16, 12))) << stored;
    EXPECT_FALSE(memory_holds(program.pid(), "New-unlikely-sec")) << stored;
    program.type("8\n\n");
    EXPECT_EQ(program.finish().exit_status, 0);
  }
}

// Anyone who may write the directory can put a named pipe where the lock
// file goes; opening it to read the change counter must not wait for a
// writer that never comes.
TEST(LockFile, ANamedPipeInItsPlaceHangsNothing) {
  TempDir dir;
  dir.write("users.txt", account_line("ann", "pw"));
  ASSERT_EQ(mkfifo(dir.file("users.txt.lock").c_str(), 0600), 0);
  RunOptions options;
  options.timeout_seconds = 10;
  RunResult r = run_program(dir.path(), "4\n\n", options);
  EXPECT_FALSE(r.timed_out) << "the program hangs at start-up";
  EXPECT_EQ(r.out, kBanner + kMainMenu + kFarewell);
  EXPECT_EQ(r.exit_status, 0);
  options.arguments = {"--report", "--csv"};
  RunResult report = run_program(dir.path(), "", options);
  EXPECT_FALSE(report.timed_out) << "the report hangs";
  EXPECT_EQ(dir.read("users.txt"), account_line("ann", "pw"));
}

}  // namespace
