// Failed logins hold an account back, counted in the store so that programs
// side by side share one count; the staff's unlock and the report's count
// of accounts held back; and an account removed at a customer's request.
// Each on both stores, with real programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "database_support.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kMismatch = "Password mismatch\n";
const std::string kNoUser = "Sorry, no such user record was found\n";
const std::string kStart = kBanner + kMainMenu;
const std::string kAgency = account_line("ann", "pw", "BB 5000.000000 2") + account_line("bob", "b");

// A login refused for a wrong password, and the main menu after it.
const std::string kWrong = kLoginPrompts + kMismatch + kMainMenu;

// The seconds or minutes a held-back line names are what is left of the
// hold as the program counts it: each is checked to lie within the hold,
// then replaced by N, so that a transcript compares whole.
std::string without_hold_times(const std::string& out, int longest_seconds) {
  static const std::regex line("Too many failed logins; try again in ([0-9]+) (second|minute)s?\n");
  std::string result;
  auto from = out.cbegin();
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const long n = std::stol((*it)[1]);
    const long seconds = (*it)[2] == "minute" ? n * 60 : n;
    EXPECT_GT(n, 0) << it->str();
    EXPECT_LE(seconds, longest_seconds + 59) << it->str();
    result.append(from, (*it)[0].first);
    result += "Too many failed logins; try again in N\n";
    from = (*it)[0].second;
  }
  result.append(from, out.cend());
  return result;
}
const std::string kHeld = kLoginPrompts + "Too many failed logins; try again in N\n" + kMainMenu;

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

RunResult run_staff(const TempDir& dir, const TestStore& store, const std::vector<std::string>& arguments,
                    const std::string& input = "") {
  RunOptions options = store.options();
  options.arguments = arguments;
  return run_program(dir.path(), input, options);
}

struct HoldCase {
  const char* what;
  std::string keys;
  std::string screen;
  std::string counts;  // the store's failure counts after it
};

TEST(LoginHolds, FiveFailuresInARowHoldTheAccountBackWhateverThePassword) {
  const std::string five_wrong = repeated(login_keys("ann", "bad"), 5);
  const HoldCase cases[] = {
      {"the sixth login is refused unchecked, right password or wrong, and another account is not held back",
       five_wrong + login_keys("ann", "pw") + login_keys("ann", "bad") + login_keys("bob", "b") + kExitLoggedIn,
       kStart + repeated(kWrong, 5) + kHeld + kHeld + kLoginPrompts + kLoginOk + kClientMenu + kFarewell, "ann 5\n"},
      {"four failures are not held back, and a login that succeeds clears them",
       repeated(login_keys("ann", "bad"), 4) + login_keys("ann", "pw") + kLogout +
           repeated(login_keys("ann", "bad"), 4) + login_keys("ann", "pw") + kExitLoggedIn,
       kStart + repeated(kWrong, 4) + kLoginPrompts + kLoginOk + kClientMenu +
           "You have been successfully logged out\n" + kAfterEntry + kMainMenu + repeated(kWrong, 4) + kLoginPrompts +
           kLoginOk + kClientMenu + kFarewell,
       ""},
      {"an unknown name is told so every time, and counts nothing", repeated(login_keys("zed", "x"), 7) + kExit,
       kStart + repeated(kLoginPrompts + kNoUser + kMainMenu, 7) + kFarewell, ""},
  };
  for (const auto& store : both_stores()) {
    for (const HoldCase& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": " + c.what);
      TempDir dir;
      store->seed(dir, kAgency);
      RunResult r = run_program(dir.path(), c.keys, store->options());
      EXPECT_EQ(without_hold_times(r.out, 30), c.screen);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(store->failure_counts(dir), c.counts);
    }
  }
}

// The hold ends by itself, and each further failure doubles it up to a
// quarter of an hour: the time is moved on in the store, as it would pass.
TEST(LoginHolds, TheHoldEndsAndDoublesWithEachFurtherFailure) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, kAgency);
    RunResult r = run_program(dir.path(), repeated(login_keys("ann", "bad"), 5) + kExit, store->options());
    EXPECT_EQ(store->failure_counts(dir), "ann 5\n");
    // Past its 30 seconds the password is checked again; a wrong one holds
    // it back for a minute, then 2, 4, 8 and never more than 15.
    const int holds[] = {30, 60, 120, 240, 480, 900, 900};
    for (int i = 0; i + 1 < static_cast<int>(std::size(holds)); ++i) {
      store->age_failures(dir, "ann", holds[i] + 1);
      r = run_program(dir.path(), login_keys("ann", "bad") + login_keys("ann", "bad") + kExit, store->options());
      EXPECT_EQ(without_hold_times(r.out, holds[i + 1]), kStart + kWrong + kHeld + kFarewell) << i;
      // Not a minute less than the hold either, but for the time the run took.
      const std::smatch shown = [&] {
        std::smatch m;
        std::regex_search(r.out, m, std::regex("try again in ([0-9]+) (second|minute)"));
        return m;
      }();
      ASSERT_FALSE(shown.empty()) << r.out;
      const long n = std::stol(shown[1]);
      EXPECT_GE(shown[2] == "minute" ? n * 60 : n + 59, holds[i + 1]) << r.out;
      EXPECT_EQ(store->failure_counts(dir), "ann " + std::to_string(6 + i) + "\n");
    }
    store->age_failures(dir, "ann", 901);
    r = run_program(dir.path(), login_keys("ann", "pw") + kExitLoggedIn, store->options());
    EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
    EXPECT_EQ(store->failure_counts(dir), "") << "cleared by the login";
  }
}

TEST(LoginHolds, TheStaffUnlockAnAccountAndTheReportCountsThoseHeldBack) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, kAgency + account_line("cy", "c") + account_line("dee", "d"));
    run_program(dir.path(),
                repeated(login_keys("ann", "bad"), 5) + repeated(login_keys("bob", "bad"), 5) +
                    repeated(login_keys("cy", "bad"), 4) + repeated(login_keys("dee", "bad"), 5) + kExit,
                store->options());
    // Held back no longer, though its failures are still counted.
    store->age_failures(dir, "dee", 31);
    RunResult report = run_staff(dir, *store, {"--report"});
    EXPECT_EQ(report.exit_status, 0) << report.err;
    EXPECT_NE(report.out.find("      Total "), std::string::npos) << report.out;
    EXPECT_EQ(report.out.substr(report.out.rfind('\n', report.out.size() - 2) + 1),
              "2 accounts are held back now after failed logins\n");
    RunResult csv = run_staff(dir, *store, {"--report", "--csv"});
    EXPECT_EQ(csv.out.find("held back"), std::string::npos) << "no such row in a spreadsheet's rows";

    RunResult unlocked = run_staff(dir, *store, {"--unlock", "ann"});
    EXPECT_EQ(unlocked.out, "The failed logins of ann are cleared; it may log in again\n");
    EXPECT_EQ(unlocked.err, "");
    EXPECT_EQ(unlocked.exit_status, 0);
    EXPECT_EQ(store->failure_counts(dir), "bob 5\ncy 4\ndee 5\n");
    report = run_staff(dir, *store, {"--report"});
    EXPECT_EQ(report.out.substr(report.out.rfind('\n', report.out.size() - 2) + 1),
              "1 account is held back now after failed logins\n");
    RunResult r = run_program(dir.path(), login_keys("ann", "pw") + kExitLoggedIn, store->options());
    EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);

    RunResult none = run_staff(dir, *store, {"--unlock", "zed"});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zandorik: there is no such account; zed was not unlocked\n");
    EXPECT_EQ(none.exit_status, 1);
    RunResult all_clear = run_staff(dir, *store, {"--unlock", "cy"});
    EXPECT_EQ(all_clear.exit_status, 0);
    all_clear = run_staff(dir, *store, {"--unlock", "bob"});
    EXPECT_EQ(all_clear.exit_status, 0);
    report = run_staff(dir, *store, {"--report"});
    EXPECT_EQ(report.out.find("held back"), std::string::npos) << report.out;
  }
}

// Sixteen programs guessing at one account at once: the count lives in the
// store, so they get the five failures checked between them and at most
// one more each that was in flight, not the 128 checks they would get
// with a count per program or none.
TEST(LoginHolds, SixteenProgramsGuessingTogetherShareOneCount) {
  constexpr int kPrograms = 16, kTries = 8;
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, kAgency);
    std::vector<RunResult> results(kPrograms);
    std::vector<std::thread> programs;
    for (int i = 0; i < kPrograms; ++i) {
      programs.emplace_back([&, i] {
        results[i] = run_program(dir.path(), repeated(login_keys("ann", "guess" + std::to_string(i)), kTries) + kExit,
                                 store->options());
      });
    }
    for (std::thread& program : programs) program.join();
    int checked = 0, held = 0;
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const std::string& line : lines_of(r.out)) {
        checked += line == "\t\tPassword mismatch";
        held += line.find("Too many failed logins; try again in ") != std::string::npos;
      }
    }
    EXPECT_EQ(checked + held, kPrograms * kTries) << "every try answered";
    EXPECT_GE(checked, 5);
    EXPECT_LE(checked, 5 + kPrograms);
    // Every check that failed was counted.
    EXPECT_EQ(store->failure_counts(dir), "ann " + std::to_string(checked) + "\n");
  }
}

// A count that cannot be kept still tells the client the password did not
// match, as it did not, and says on standard error that it was not kept;
// failures that cannot be read hold no one back.
TEST(LoginHolds, ACountThatCannotBeKeptIsSaidAndTheLoginAnsweredAsEver) {
  TempDir dir;
  dir.write("users.txt", kAgency);
  ASSERT_EQ(mkdir(dir.file("users.failures").c_str(), 0700), 0);
  RunResult r = run_program(dir.path(), login_keys("ann", "bad") + login_keys("ann", "pw") + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kWrong + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(r.err,
            "zandorik: cannot read the failed logins (cannot read users.failures: Is a directory)\n"
            "zandorik: could not keep the failed logins of ann (cannot read users.failures: Is a directory)\n"
            "zandorik: the failed login of ann could not be counted; its guesses are not held back by it\n"
            "zandorik: cannot read the failed logins (cannot read users.failures: Is a directory)\n");
  EXPECT_EQ(r.exit_status, 0);
}

// The same in the database, for a role that may read the failures but not
// write them.
TEST(LoginHolds, ACountTheDatabaseRefusesIsSaidAndTheLoginAnsweredAsEver) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts, zandorik_login_failures TO reader");
  RunResult r =
      run_with(dir, db + " user=reader", {}, login_keys("ann", "bad") + login_keys("ann", "a") + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kWrong + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(r.err,
            "zandorik: the accounts database refused the request (ERROR: permission denied for table "
            "zandorik_login_failures)\n"
            "zandorik: the failed login of ann could not be counted; its guesses are not held back by it\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM zandorik_login_failures"), "0");
}

// A line of the failures file that the program cannot read is kept as it
// is, and the others still count.
TEST(LoginHolds, ALineOfTheFailuresFileThatCannotBeReadIsKept) {
  TempDir dir;
  dir.write("users.txt", kAgency);
  dir.write("users.failures", "bob five 12\n\nann 4 100\n#bob 9 1\n");
  RunResult r = run_program(dir.path(), login_keys("ann", "bad") + login_keys("ann", "pw") + kExit);
  EXPECT_EQ(without_hold_times(r.out, 30), kStart + kWrong + kHeld + kFarewell);
  const std::vector<std::string> lines = lines_of(dir.read("users.failures"));
  ASSERT_EQ(lines.size(), 3u) << dir.read("users.failures");
  EXPECT_EQ(lines[0], "bob five 12");
  EXPECT_EQ(lines[1].rfind("ann 5 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "#bob 9 1");
}

// A new failures file is the users file's to share: its mode follows
// users.txt's, and its owner where root runs the program, as the lock
// file's do; a save keeps what it has.
TEST(LoginHolds, TheFailuresFileTakesTheUsersFilesModeAndOwner) {
  TempDir dir;
  dir.write("users.txt", kAgency);
  ASSERT_EQ(chmod(dir.file("users.txt").c_str(), 0640), 0);
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  ASSERT_EQ(chown(dir.file("users.txt").c_str(), owner, group), 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "made" : "saved again");
    run_program(dir.path(), login_keys("ann", "bad") + kExit);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("users.failures").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
  }
  EXPECT_EQ(lines_of(dir.read("users.failures")).size(), 1u);
  EXPECT_EQ(dir.read("users.failures").rfind("ann 2 ", 0), 0u);
}

const std::string kRemoved =
    "The account of ann holds 2 tickets of BB at P 5000.000000 each\n"
    "Type the name again to remove it: \n"
    "The account of ann is removed, with 2 tickets of BB at P 5000.000000 each\n";

struct RemovalCase {
  const char* what;
  std::string name, typed;
  bool ticket;  // a ticket file printed before
  std::string out, err;
  int status;
  std::string left;  // the accounts after it
};

TEST(RemoveAccount, ShowsTheBookingAsksAgainAndRemovesOnlyOnTheSameName) {
  const std::string bob = account_line("bob", "b");
  const std::string kCy = account_line("cy", "c", "JJ 14000.000000 1");
  const RemovalCase cases[] = {
      {"removed, its ticket file left and named", "ann", "ann\n", true,
       kRemoved + "Its ticket file is left where it is: ann_ticket.txt\n", "", 0, bob + kCy},
      {"removed, no ticket file to name", "ann", "  ann\n", false, kRemoved, "", 0, bob + kCy},
      {"one ticket", "cy", "cy\n", false,
       "The account of cy holds 1 ticket of JJ at P 14000.000000 each\nType the name again to remove it: \n"
       "The account of cy is removed, with 1 ticket of JJ at P 14000.000000 each\n",
       "", 0, kAgency},
      {"an account without a booking", "bob", "bob\n", false,
       "The account of bob holds no booking\nType the name again to remove it: \n"
       "The account of bob is removed, with no booking\n",
       "", 0, account_line("ann", "pw", "BB 5000.000000 2") + kCy},
      {"another name typed again", "ann", "bob\n", true,
       "The account of ann holds 2 tickets of BB at P 5000.000000 each\nType the name again to remove it: \n",
       "zandorik: the name typed again differs; ann was not removed\n", 1, kAgency + kCy},
      {"nothing typed again", "ann", "", false,
       "The account of ann holds 2 tickets of BB at P 5000.000000 each\nType the name again to remove it: ",
       "zandorik: the input ended before the name was typed again; ann was not removed\n", 1, kAgency + kCy},
      {"no such account", "zed", "zed\n", false, "", "zandorik: there is no such account; zed was not removed\n", 1,
       kAgency + kCy},
  };
  for (const auto& store : both_stores()) {
    for (const RemovalCase& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": " + c.what);
      TempDir dir;
      store->seed(dir, kAgency + account_line("cy", "c", "JJ 14000.000000 1"));
      if (c.ticket) dir.write("ann_ticket.txt", "Tour Code: BB\n");
      RunResult r = run_staff(dir, *store, {"--remove-account", c.name}, c.typed);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_EQ(store->contents(dir), c.left);
      if (c.ticket) {
        EXPECT_EQ(dir.read("ann_ticket.txt"), "Tour Code: BB\n") << "left alone";
      }
    }
  }
}

// The name is free again once removed, and what it had failed does not
// hold back the account registered anew.
TEST(RemoveAccount, TheNameMayBeRegisteredAgainWithNoFailuresOfTheOld) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, kAgency);
    run_program(dir.path(), repeated(login_keys("ann", "bad"), 5) + kExit, store->options());
    ASSERT_EQ(store->failure_counts(dir), "ann 5\n");
    RunResult removed = run_staff(dir, *store, {"--remove-account", "ann"}, "ann\n");
    EXPECT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_EQ(store->failure_counts(dir), "");
    RunResult r = run_program(dir.path(), register_keys("ann", "new") + login_keys("ann", "new") + kExitLoggedIn,
                              store->options());
    EXPECT_EQ(r.out, kStart + kRegisterPrompts + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
    const std::vector<std::string> lines = lines_of(store->contents(dir));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "bob " + token_for("b") + " N/A 0.000000 0");
    EXPECT_EQ(lines[1].rfind("ann $argon2id$", 0), 0u) << lines[1];
  }
}

// A removal while eight programs register accounts of their own: each
// registration stands, and the removed account stays removed.
TEST(RemoveAccount, ARemovalAmongProgramsThatRegisterLosesNothingOfTheirs) {
  constexpr int kPrograms = 8;
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, kAgency);
    std::vector<RunResult> results(kPrograms + 1);
    std::vector<std::thread> programs;
    for (int i = 0; i < kPrograms; ++i) {
      programs.emplace_back([&, i] {
        std::string keys;
        for (int k = 0; k < 4; ++k) keys += register_keys("p" + std::to_string(i) + "n" + std::to_string(k), "x");
        results[i] = run_program(dir.path(), keys + kExit, store->options());
      });
    }
    programs.emplace_back([&] { results[kPrograms] = run_staff(dir, *store, {"--remove-account", "ann"}, "ann\n"); });
    for (std::thread& program : programs) program.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(without_lock_waits(r.err), "");
    }
    const std::string left = store->contents(dir);
    EXPECT_EQ(left.find("ann "), std::string::npos) << left;
    EXPECT_EQ(left.rfind("bob ", 0), 0u) << left;
    for (int i = 0; i < kPrograms; ++i)
      for (int k = 0; k < 4; ++k) {
        const std::string name = "p" + std::to_string(i) + "n" + std::to_string(k) + " ";
        EXPECT_NE(left.find(name), std::string::npos) << name;
      }
    EXPECT_EQ(lines_of(left).size(), 1u + kPrograms * 4);
  }
}

// The database's table of failures is checked at start-up as the accounts'
// table is, and made where an older version's database has none.
TEST(LoginHolds, TheFailuresTableIsCheckedAtStartUpAndMadeWhereMissing) {
  const struct {
    const char* what;
    std::string sql;  // run on a database the program made, before it starts again
    std::string err;
    int status;
  } cases[] = {
      {"an older version's database", "DROP TABLE zandorik_login_failures", "", 0},
      {"a column of another type",
       "DROP TABLE zandorik_login_failures; CREATE TABLE zandorik_login_failures"
       " (name text PRIMARY KEY, failures integer NOT NULL, last_failure text NOT NULL)",
       "zandorik: the table zandorik_login_failures is not one the program can use (column last_failure is text, "
       "not timestamp with time zone)\n",
       1},
      {"no unique name",
       "DROP TABLE zandorik_login_failures; CREATE TABLE zandorik_login_failures"
       " (name text, failures integer NOT NULL, last_failure timestamp with time zone NOT NULL)",
       "zandorik: the table zandorik_login_failures is not one the program can use (no unique index on name "
       "alone, checked at once)\n",
       1},
      {"a view", "DROP TABLE zandorik_login_failures; CREATE VIEW zandorik_login_failures AS SELECT 'x'::text AS name",
       "zandorik: the table zandorik_login_failures is not one the program can use (it is a view, not a table)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = database_with_ann(dir);
    ASSERT_NE(db, "");
    run_sql(db, c.sql);
    RunResult r = run_with(dir, db, {}, login_keys("ann", "bad") + kExit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, kStart + kWrong + kFarewell);
      EXPECT_EQ(run_sql(db, "SELECT name || ' ' || failures FROM zandorik_login_failures"), "ann 1");
    }
  }
}

}  // namespace
