// The agency's own commands, run as its staff would: a password reset, the
// report of what was sold, accounts through a pipe, the manual and the
// package; and the mistakes a newcomer makes on the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include "accounts/password.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kExit = "4\n\n";

RunResult run_command(const TempDir& dir, RunOptions options, const std::vector<std::string>& arguments,
                      const std::string& input = "") {
  options.arguments = arguments;
  return run_program(dir.path(), input, options);
}

bool logs_in(const TempDir& dir, const std::string& name, const std::string& password, const RunOptions& options) {
  RunResult r = run_program(dir.path(), login_keys(name, password) + "8\n\n", options);
  return r.out.find("Login successful!") != std::string::npos;
}

const std::string kResetting = "Resetting the password of ann\nNew password: \n";
const std::string kAgain = "Retype the new password: \n";
const std::string kReset = "The password of ann is reset; its booking is kept\n";

TEST(ResetPassword, NewPasswordTwiceTheBookingKept) {
  const struct {
    const char* what;
    std::string name, keys;
    int status;
    std::string out, err;
    std::string works;  // the password that logs ann in afterwards
  } cases[] = {
      {"the same password twice", "ann", "new one\nnew one\n", 0, kResetting + kAgain + kReset, "", "new one"},
      // Login passes over leading blanks, so a reset that kept them would
      // set a password that nobody can type.
      {"leading blanks go, as at login", "ann", "  new one\n\tnew one\n", 0, kResetting + kAgain + kReset, "",
       "new one"},
      {"two passwords that differ", "ann", "new one\nnew two\n", 1, kResetting + kAgain,
       "zandorik: the two passwords differ; the password of ann was not changed\n", "old"},
      {"an empty line", "ann", "\nnew one\nnew one\n", 1, kResetting,
       "zandorik: a password cannot be empty; the password of ann was not changed\n", "old"},
      {"blanks only", "ann", " \t \nnew one\nnew one\n", 1, kResetting,
       "zandorik: a password cannot be empty; the password of ann was not changed\n", "old"},
      {"the input ends after the first", "ann", "new one\n", 1, kResetting + kAgain,
       "zandorik: the input ended before the new password was given again; the password of ann was not changed\n",
       "old"},
      {"the input ends at once", "ann", "", 1, kResetting,
       "zandorik: the input ended before the new password was given; the password of ann was not changed\n", "old"},
      {"a name that differs in case is no account", "Ann", "new one\nnew one\n", 1, "",
       "zandorik: there is no such account; the password of Ann was not changed\n", "old"},
  };
  const std::string bob = "bob " + kDummyToken + " N/A 0.000000 0";
  for (const auto& store : both_stores()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": " + c.what);
      TempDir dir;
      store->seed(dir, "ann " + token_for("old") + " BB 5000.000000 2\n" + bob + "\n");
      RunResult r = run_command(dir, store->options(), {"--reset-password", c.name}, c.keys);
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      const std::vector<std::string> lines = lines_of(store->contents(dir));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].rfind("ann $argon2id$", 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].substr(lines[0].size() - 17), " BB 5000.000000 2") << lines[0];
      EXPECT_EQ(lines[1], bob);
      EXPECT_TRUE(logs_in(dir, "ann", c.works, store->options()));
      if (c.works != "old") {
        EXPECT_FALSE(logs_in(dir, "ann", "old", store->options()));
      }
    }
  }
}

// At a terminal the new password is typed twice and shown neither time.
TEST(ResetPassword, NotEchoedOnATerminal) {
  TempDir dir;
  dir.write("users.txt", "ann " + token_for("old") + " BB 5000.000000 2\n");
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(program_path(), program_path(), "--reset-password", "ann", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  // Reads what the terminal shows until text is there, or the program has
  // ended, for a minute at most: a loaded machine may hash slowly.
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 600 && screen.find(text) == std::string::npos; ++i) {
      pollfd ready{terminal, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    return screen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for("New password:")) << screen;
  EXPECT_EQ(write(terminal, "hidden one\n", 11), 11);
  EXPECT_TRUE(wait_for("Retype the new password:")) << screen;
  EXPECT_EQ(write(terminal, "hidden one\n", 11), 11);
  EXPECT_TRUE(wait_for("is reset")) << screen;
  // To the end of its output; then closed, so that a program still
  // waiting for input is hung up on.
  wait_for(std::string(1, '\0'));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(screen.find("hidden"), std::string::npos) << screen;
  EXPECT_TRUE(logs_in(dir, "ann", "hidden one", RunOptions()));
}

// A role that may read the accounts but not change them: the reset is
// refused by the server, said, and nothing changes. A role that may not
// even read them gets no report.
TEST(ResetPassword, ADatabaseThatRefusesTheChange) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  dir.write("old.txt", "ann " + token_for("old") + " BB 5000.000000 2\n");
  ASSERT_EQ(run_command(dir, with_database(db), {"--import", dir.file("old.txt")}).exit_status, 0);
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "DO $$ BEGIN CREATE ROLE outsider LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts, zandorik_login_failures TO reader;"
          "GRANT INSERT ON zandorik_history TO reader");

  RunResult r = run_command(dir, with_database(db + " user=reader"), {"--reset-password", "ann"}, "new\nnew\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kResetting + kAgain);
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("zandorik: the accounts database refused the request (", 0), 0u) << err[0];
  EXPECT_EQ(err[1], "zandorik: the change could not be stored; the password of ann was not changed");
  EXPECT_EQ(run_sql(db, "SELECT password FROM zandorik_accounts WHERE name = 'ann'"), token_for("old"));

  RunResult report = run_command(dir, with_database(db + " user=outsider"), {"--report"});
  EXPECT_EQ(report.exit_status, 1);
  EXPECT_EQ(report.out, "");
  const std::vector<std::string> said = lines_of(report.err);
  ASSERT_EQ(said.size(), 2u) << report.err;
  EXPECT_EQ(said[0].rfind("zandorik: the accounts database refused the request (", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "zandorik: the bookings cannot be read; there is no report");
}

// A users file its user may not write: the reset is refused and said, and
// the file is left as it was; once it may be written, the same reset is done.
TEST(ResetPassword, AUsersFileThatCannotBeSaved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  TempDir dir;
  const std::string users = account_line("ann", "old", "BB 5000.000000 2");
  dir.write("users.txt", users);
  RunOptions options = as_unprivileged_user(dir);
  for (const char* name : {".", "users.txt"}) ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
  chmod(dir.file("users.txt").c_str(), 0400);
  RunResult r = run_command(dir, options, {"--reset-password", "ann"}, "new\nnew\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kResetting + kAgain);
  EXPECT_EQ(r.err,
            "zandorik: could not save users.txt (this user may not write it: Permission denied); nothing was "
            "changed\nzandorik: the change could not be stored; the password of ann was not changed\n");
  EXPECT_EQ(dir.read("users.txt"), users);

  chmod(dir.file("users.txt").c_str(), 0600);
  r = run_command(dir, options, {"--reset-password", "ann"}, "new\nnew\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(logs_in(dir, "ann", "new", options));
  EXPECT_NE(dir.read("users.txt").find(" BB 5000.000000 2\n"), std::string::npos) << "the booking is kept";
}

// Runs with COLUMNS set to columns, or unset for nullptr, whatever the
// test's own environment holds.
RunOptions with_columns(RunOptions options, const char* columns) {
  options.environment.push_back(columns != nullptr ? std::string("COLUMNS=") + columns : "COLUMNS");
  return options;
}

const std::string kNegativeSaid =
    "zandorik: the booking of neg1 holds a negative ticket count; it is left out of the report\n"
    "zandorik: the booking of neg2 holds a negative ticket count; it is left out of the report\n";

// Fifteen hundred bookings of the most tickets a booking holds: the sums
// are far beyond 32 bits and the revenue beyond what a float keeps. Among
// them two hand-edited negative counts, and bookings of codes the
// brochure lacks.
std::string report_accounts() {
  std::string users = "ann " + kDummyToken + " BB 5000.000000 2\n" + "neg1 " + kDummyToken + " BB 5000.000000 -3\n" +
                      "cy " + kDummyToken + " BB 5000.000000 3\n" + "eve " + kDummyToken + " AA 3000.000000 1\n" +
                      "dan " + kDummyToken + " N/A 0.000000 0\n" + "zed " + kDummyToken + " ZZ 100.000000 4\n" +
                      "low " + kDummyToken + " aa 3000.000000 6\n";
  char name[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "big%04d ", i);
    users += name + kDummyToken + " JJ 14000.000000 2147483647\n";
  }
  for (int i = 0; i < 500; ++i) {
    std::snprintf(name, sizeof name, "mid%04d ", i);
    users += name + kDummyToken + " II 12000.000000 2147483647\n";
  }
  return users + "neg2 " + kDummyToken + " N/A 0.000000 -1\n";
}

TEST(Report, BookingsTicketsAndRevenuePerPackage) {
  // The figures take 82 columns; at 120 the bars have 36.
  const std::string table =
      "Code  Package                         Bookings        Tickets              Revenue\n"
      "AA    Isla Gigantis Tours                    1              1               P 3000  #\n"
      "BB    Mag-Aso Falls Tours                    2              5              P 25000  #\n"
      "CC    Mambukal Resort Tours                  0              0                  P 0\n"
      "DD    Boracay Beach Resort                   0              0                  P 0\n"
      "EE    Whispering Palms Island Resort         0              0                  P 0\n"
      "FF    La Vista Highlands                     0              0                  P 0\n"
      "GG    Punta Bulata Resort & Spa              0              0                  P 0\n"
      "HH    Big BamBoo Beach Resort                0              0                  P 0\n"
      "II    Nature's Village Resort              500  1073741823500  P 12884901882000000  " +
      std::string(18, '#') +
      "\n"
      "JJ    Artistic Diving & Beach Resort      1000  2147483647000  P 30064771058000000  " +
      std::string(36, '#') +
      "\n"
      "      Other                                  2             10                       #\n"
      "      Total                               1505  3221225470516  P 42949672940028000\n";
  const std::string csv =
      "code,name,bookings,tickets,revenue\r\n"
      "AA,Isla Gigantis Tours,1,1,3000\r\n"
      "BB,Mag-Aso Falls Tours,2,5,25000\r\n"
      "CC,Mambukal Resort Tours,0,0,0\r\n"
      "DD,Boracay Beach Resort,0,0,0\r\n"
      "EE,Whispering Palms Island Resort,0,0,0\r\n"
      "FF,La Vista Highlands,0,0,0\r\n"
      "GG,Punta Bulata Resort & Spa,0,0,0\r\n"
      "HH,Big BamBoo Beach Resort,0,0,0\r\n"
      "II,Nature's Village Resort,500,1073741823500,12884901882000000\r\n"
      "JJ,Artistic Diving & Beach Resort,1000,2147483647000,30064771058000000\r\n"
      ",Other,2,10,\r\n"
      ",Total,1505,3221225470516,42949672940028000\r\n";
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, report_accounts());
    RunResult r = run_command(dir, with_columns(store->options(), "120"), {"--report"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kNegativeSaid);
    EXPECT_EQ(r.out, table);
    // The widest a spreadsheet's row may be, and the narrowest: the same.
    for (const char* columns : {"1", "100000"}) {
      RunResult spreadsheet = run_command(dir, with_columns(store->options(), columns), {"--report", "--csv"});
      EXPECT_EQ(spreadsheet.exit_status, 0);
      EXPECT_EQ(spreadsheet.err, kNegativeSaid);
      EXPECT_EQ(spreadsheet.out, csv);
    }
  }
}

// A week's trade, whose figures take 65 columns.
const std::string kSmallTrade = "ann " + kDummyToken + " BB 5000.000000 5\n" + "eve " + kDummyToken +
                                " AA 3000.000000 1\n" + "jo " + kDummyToken + " JJ 14000.000000 40\n";

// The bar of the line of JJ, the best seller.
std::size_t best_bar(const std::string& report) {
  for (const std::string& line : lines_of(report)) {
    if (line.rfind("JJ ", 0) != 0) continue;
    const std::size_t bar = line.find('#');
    return bar == std::string::npos ? 0 : line.size() - bar;
  }
  ADD_FAILURE() << "no line of JJ in " << report;
  return 0;
}

// Through a pipe the width is COLUMNS, or 80 where it says no width.
TEST(Report, AsWideAsColumnsSays) {
  const struct {
    const char* columns;
    std::size_t bar, width;
  } cases[] = {
      {nullptr, 13, 80}, {"80", 13, 80},   {"100", 33, 100},  {"200", 40, 107},
      {"70", 3, 70},     {"0", 13, 80},    {"-90", 13, 80},   {"wide", 13, 80},
      {"90x", 13, 80},   {"", 13, 80},     {"99999999999999999999", 13, 80},
  };
  for (const auto& store : both_stores()) {
    TempDir dir;
    store->seed(dir, kSmallTrade);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": COLUMNS=" + (c.columns ? c.columns : "(unset)"));
      RunResult r = run_command(dir, with_columns(store->options(), c.columns), {"--report"});
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(best_bar(r.out), c.bar) << r.out;
      EXPECT_NE(r.out.find("\nBB    Mag-Aso Falls Tours                    1        5   P 25000  #"), std::string::npos)
          << r.out;
      for (const std::string& line : lines_of(r.out)) EXPECT_LE(line.size(), c.width) << line;
    }
  }
}

// Runs the program in dir with arguments on a terminal of size, its
// environment changed as RunOptions says; what the terminal showed, without
// its carriage returns, and the exit status in status.
std::string on_terminal(const TempDir& dir, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& changes, struct winsize size, int& status) {
  // Made before the fork: the child may not allocate.
  const std::vector<std::string> environment = child_environment(changes);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program_path())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return "";
  }
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execve(program_path(), argv.data(), envp.data());
    _exit(127);
  }
  // To the end of what it shows: the terminal reads as ended once the
  // program has gone.
  std::string screen;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    const int polled = poll(&ready, 1, 60000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ADD_FAILURE() << "nothing for a minute after: " << screen;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  close(terminal);
  status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  screen.erase(std::remove(screen.begin(), screen.end(), '\r'), screen.end());
  return screen;
}

// On a terminal its own width counts, whatever COLUMNS says.
TEST(Report, AsWideAsTheTerminal) {
  TempDir dir;
  dir.write("users.txt", kSmallTrade);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 72;
  int status = 0;
  const std::string screen = on_terminal(dir, {"--report"}, {"COLUMNS=200"}, size, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(best_bar(screen), 5u) << screen;
  for (const std::string& line : lines_of(screen)) EXPECT_LE(line.size(), 72u) << line;
}

// Counting the part of a users file that could be read would tell of
// fewer bookings than were made.
TEST(Report, NoneFromAUsersFileThatCannotBeRead) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("users.txt").c_str(), 0700), 0);
  RunResult r = run_command(dir, RunOptions(), {"--report"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> said = lines_of(r.err);
  ASSERT_EQ(said.size(), 2u) << r.err;
  EXPECT_EQ(said[0].rfind("zandorik: cannot read users.txt (it is a directory)", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "zandorik: the bookings cannot be read; there is no report");
}

// An empty users file, or a database of no accounts, is an agency that
// sold nothing; no users file at all is the wrong directory.
TEST(Report, NoAccountsAtAll) {
  for (const auto& store : both_stores()) {
    for (const char* form : {"--report", "--csv"}) {
      SCOPED_TRACE(std::string(store->name()) + " " + form);
      std::vector<std::string> arguments = {"--report"};
      if (std::string(form) == "--csv") arguments.push_back(form);
      TempDir dir;
      store->seed(dir, "");
      RunResult r = run_command(dir, with_columns(store->options(), nullptr), arguments);
      if (std::string(store->name()) == "users file") {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zandorik: there is no users.txt here; there is no report\n");
        EXPECT_FALSE(dir.exists("users.txt")) << "a report makes no users file";
        dir.write("users.txt", "");
        r = run_command(dir, with_columns(store->options(), nullptr), arguments);
      }
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_EQ(lines.size(), 12u) << r.out;
      if (arguments.size() == 2) {
        EXPECT_EQ(lines[1], "AA,Isla Gigantis Tours,0,0,0\r");
        EXPECT_EQ(lines[11], ",Total,0,0,0\r");
      } else {
        EXPECT_EQ(lines[1], "AA    Isla Gigantis Tours                    0        0      P 0");
        EXPECT_EQ(lines[11], "      Total                                  0        0      P 0");
      }
    }
  }
}

// "-" as the file: the accounts through a pipe, with nothing else in the
// exported stream.
TEST(Transfer, StandardInputAndOutput) {
  TempDir dir;
  const RunOptions database = with_database(PgServer::shared().fresh_database());
  const std::string ann = "ann " + kDummyToken + " BB 5000.000000 2";
  const std::string bob = "bob " + kDummyToken + " N/A 0.000000 0";
  RunResult imported = run_command(dir, database, {"--import", "-"}, ann + "\nnot an account\n" + bob + "\n");
  EXPECT_EQ(imported.exit_status, 1);
  EXPECT_EQ(imported.out, "2 accounts added, 0 names were already there\n");
  EXPECT_EQ(imported.err, "zandorik: standard input line 2 is damaged; it is not imported\n");

  RunResult again = run_command(dir, database, {"--import", "-"}, bob + "\n");
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, "0 accounts added, 1 name was already there\n");
  EXPECT_EQ(again.err, "zandorik: standard input line 1: bob is already there; it is not imported\n");

  RunResult exported = run_command(dir, database, {"--export", "-"});
  EXPECT_EQ(exported.exit_status, 0);
  EXPECT_EQ(exported.err, "");
  EXPECT_EQ(exported.out, ann + "\n" + bob + "\n");
  EXPECT_FALSE(dir.exists("-"));
}

// On a terminal, what an import leaves out takes a screenful of its rows at
// most, the line that counts the rest included.
TEST(Transfer, AnImportLeavesOutAScreenfulOnATerminal) {
  TempDir dir;
  std::string damaged;
  for (int i = 0; i < 30; ++i) damaged += "damaged line " + std::to_string(i) + "\n";
  dir.write("damaged.txt", damaged);
  struct winsize size {};
  size.ws_row = 8;
  size.ws_col = 200;
  int status = 0;
  const std::string screen = on_terminal(dir, {"--import", "damaged.txt"},
                                         {"ZANDORIK_DATABASE=" + PgServer::shared().fresh_database()}, size, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << screen;
  std::string expected;
  for (int line = 1; line <= 7; ++line)
    expected += "zandorik: damaged.txt line " + std::to_string(line) + " is damaged; it is not imported\n";
  expected += "zandorik: ... and 23 more lines of damaged.txt not imported\n";
  EXPECT_EQ(screen, expected + "0 accounts added, 0 names were already there\n");
}

// A last line without its line break is a line all the same, from a pipe
// as from a file.
TEST(Transfer, ALastLineWithoutALineBreakIsImported) {
  const std::string accounts = "ann " + kDummyToken + " BB 5000.000000 2\nbob " + kDummyToken + " N/A 0.000000 0";
  for (const bool piped : {true, false}) {
    SCOPED_TRACE(piped ? "from standard input" : "from a file");
    TempDir dir;
    const RunOptions database = with_database(PgServer::shared().fresh_database());
    dir.write("old.txt", accounts);
    RunResult imported = run_command(dir, database, {"--import", piped ? "-" : "old.txt"}, piped ? accounts : "");
    EXPECT_EQ(imported.exit_status, 0) << imported.err;
    EXPECT_EQ(imported.out, "2 accounts added, 0 names were already there\n");
    EXPECT_EQ(imported.err, "");
    EXPECT_EQ(run_command(dir, database, {"--export", "-"}).out, accounts + "\n");
  }
}

// A few accounts fit in standard output's buffer: on a full device every
// write is taken and only the last flush fails, which must fail the export.
TEST(Transfer, AnExportToAFullDeviceFails) {
  TempDir dir;
  RunOptions database = with_database(PgServer::shared().fresh_database());
  ASSERT_EQ(run_command(dir, database, {"--import", "-"}, "ann " + kDummyToken + " N/A 0.000000 0\n").exit_status, 0);
  database.in_child = [] {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(126);
  };
  RunResult r = run_command(dir, database, {"--export", "-"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "zandorik: could not export to standard output (No space left on device)\n");
}

// A database that keeps its text as UTF-8 refuses other bytes; the name
// is refused at once, before a password is asked for, not taken for an
// outage. The users file and a SQL_ASCII database keep any bytes.
TEST(Registration, ANameThatIsNotUtf8) {
  const std::string utf8_db = "utf8names";
  run_sql(PgServer::shared().conninfo("postgres"),
          "CREATE DATABASE " + utf8_db + " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  const struct {
    const char* what;
    RunOptions options;
    bool utf8_only;
  } stores[] = {
      {"users file", RunOptions(), false},
      {"SQL_ASCII database", with_database(PgServer::shared().fresh_database()), false},
      {"UTF8 database", with_database(PgServer::shared().conninfo(utf8_db)), true},
  };
  const struct {
    const char* what;
    std::string name;
    bool utf8;
  } names[] = {
      {"plain ASCII", "ann", true},
      {"an accent in UTF-8", "Jos\xc3\xa9", true},
      {"a character beyond the first plane", "tu\xf0\x9f\x8c\xb4", true},
      {"a Latin-1 accent", "Jos\xe9", false},
      {"a cut-off sequence", "ab\xe2\x82", false},
      {"an overlong slash", "a\xc0\xaf", false},
      {"a surrogate", "a\xed\xa0\x80", false},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80", false},
  };
  const std::string kAsk = "Enter Username or Email\n";
  const std::string kRefused = kAsk + "A user name must be UTF-8 text here\n";
  for (const auto& store : stores) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(store.what) + ": " + n.what);
      TempDir dir;
      RunResult r = run_program(dir.path(), register_keys(n.name, "pw") + "1\n" + n.name + "\n" + kExit, store.options);
      const bool refused = store.utf8_only && !n.utf8;
      // Refused, the password typed is taken for a menu entry.
      EXPECT_EQ(r.out, refused ? kBanner + kMainMenu + kRefused + kMainMenu + kInvalid + kMainMenu + kRefused +
                                     kMainMenu + kFarewell
                               : kBanner + kMainMenu + kRegisterPrompts + kMainMenu + kAsk +
                                     "That email already exists\n" + kMainMenu + kFarewell);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_status, 0);
    }
  }
}

// No account of a UTF8 database can hold such a name, so it is looked up as
// no account, not taken for an outage.
TEST(Registration, ANameThatIsNotUtf8IsNoAccountOfAUtf8Database) {
  const std::string name = "utf8lookups";
  run_sql(PgServer::shared().conninfo("postgres"),
          "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  const RunOptions utf8 = with_database(PgServer::shared().conninfo(name));
  TempDir dir;
  RunResult login = run_program(dir.path(), login_keys("Jos\xe9", "pw") + kExit, utf8);
  EXPECT_EQ(login.out,
            kBanner + kMainMenu + kLoginPrompts + "Sorry, no such user record was found\n" + kMainMenu + kFarewell);
  EXPECT_EQ(login.err, "");
  RunResult reset = run_command(dir, utf8, {"--reset-password", "Jos\xe9"}, "new\nnew\n");
  EXPECT_EQ(reset.exit_status, 1);
  EXPECT_EQ(reset.err, "zandorik: there is no such account; the password of Jos\xe9 was not changed\n");
}

// libpq names the option it does not know; what might be a password is
// shown as "...".
TEST(Database, AConnectionStringLibpqCannotUse) {
  TempDir dir;
  const std::string nowhere = "host=" + dir.file("nowhere");
  const struct {
    const char* what;
    std::string conninfo;
    std::string said;
  } cases[] = {
      {"a misspelt key", nowhere + " hots=/tmp dbname=accounts", "invalid connection option \"hots\""},
      {"a misspelt URI parameter", "postgresql:///accounts?hots=/tmp", "invalid URI query parameter: \"hots\""},
      {"a misspelt key beside a password", "password=sekrit hots=/tmp", "invalid connection option \"hots\""},
      {"a misspelt URI parameter beside a password", "postgresql://zk:sekrit@/accounts?hots=/tmp",
       "invalid URI query parameter: \"hots\""},
      {"a password without its key", nowhere + " dbname=accounts sekrit",
       "missing \"=\" after \"...\" in connection info string"},
      {"a value that is the password", nowhere + " password=sekrit sslmode=sekrit", "invalid sslmode value: \"...\""},
      {"a quoted password", nowhere + " password='sek rit' sslmode='sek rit'", "invalid sslmode value: \"...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_program(dir.path(), kExit, with_database(c.conninfo));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("zandorik: cannot connect to the accounts database (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sekrit"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sek rit"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// The long options a text names, as "--name".
std::set<std::string> options_in(std::string text) {
  // The manual's source writes a hyphen as "\-".
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  std::set<std::string> options;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  return options;
}

// The options a manual page's source describes: the tag of each tagged
// paragraph (".TP") of its OPTIONS section, a short form and a long one.
std::set<std::string> described_in(const std::string& manual) {
  const std::size_t start = manual.find(".SH OPTIONS\n");
  const std::size_t end = manual.find(".SH ", start + 1);
  std::set<std::string> described;
  if (start == std::string::npos) return described;
  const std::vector<std::string> lines = lines_of(manual.substr(start, end - start));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::set<std::string> tag = options_in(lines[i + 1]);
    described.insert(tag.begin(), tag.end());
  }
  return described;
}

TEST(Manual, ListsTheOptionsThatHelpDoes) {
  TempDir dir;
  RunResult help = run_command(dir, RunOptions(), {"--help"});
  ASSERT_EQ(help.exit_status, 0);
  const std::set<std::string> in_help = options_in(help.out);
  const std::string manual = TempDir::slurp(ZANDORIK_MANUAL);
  EXPECT_EQ(options_in(manual), in_help);
  EXPECT_EQ(described_in(manual), in_help);
  // Every option the program takes, --csv included.
  EXPECT_EQ(in_help, (std::set<std::string>{"--help", "--version", "--directory", "--import", "--export",
                                            "--reset-password", "--unlock", "--remove-account", "--report", "--csv",
                                            "--history", "--since"}));
}

// The manual's title line and the changelog's latest entry are written by
// hand: a new version must not ship them naming the old one.
TEST(Manual, TheManualAndTheChangelogNameThisVersion) {
  const std::string manual = TempDir::slurp(ZANDORIK_MANUAL);
  const std::string title = manual.substr(0, manual.find('\n'));
  EXPECT_NE(title.find(" \"zandorik " ZANDORIK_VERSION "\" "), std::string::npos) << title;
  const std::string changelog = TempDir::slurp(ZANDORIK_SOURCE_DIR "/docs/changelog");
  EXPECT_EQ(changelog.rfind("zandorik (" ZANDORIK_VERSION ") ", 0), 0u) << changelog.substr(0, changelog.find('\n'));
}

// The version names the copyright and the licence under its first line, as
// GNU programs have it; the short forms say what the long ones do.
TEST(CommandLine, TheVersionAndTheShortForms) {
  TempDir dir;
  RunResult version = run_command(dir, RunOptions(), {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out,
            "zandorik " ZANDORIK_VERSION
            "\n"
            "Copyright (C) 2026-2027 The ZANDORIK team\n"
            "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n");
  RunResult help = run_command(dir, RunOptions(), {"--help"});
  for (const auto& [short_form, long_form] : {std::pair{"-V", &version}, std::pair{"-h", &help}}) {
    SCOPED_TRACE(short_form);
    RunResult r = run_command(dir, RunOptions(), {short_form});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, long_form->out);
    EXPECT_EQ(r.err, "");
  }
}

// -C enters the directory before anything is opened, for the dialogue and a
// command alike, each -C from where the one before left; one that cannot be
// entered is one line and status 2, and nothing runs.
TEST(CommandLine, ADirectoryToRunIn) {
  const std::string ann = "ann " + kDummyToken + " BB 5000.000000 2\n";
  const std::string registers = register_keys("bob", "pw") + kExit;
  const std::string usage = "Usage: zandorik ";
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string out_has, err_starts;
    const char* users;  // where the accounts are to be found afterwards, if anywhere
  } cases[] = {
      {{"-C", "shop"}, registers, 0, kBanner, "", "shop/users.txt"},
      {{"--directory", "shop", "--"}, registers, 0, kBanner, "", "shop/users.txt"},
      {{"-C", "shop", "-C", "north"}, registers, 0, kBanner, "", "shop/north/users.txt"},
      {{"--directory=shop", "--report", "--csv"}, "", 0, "BB,Mag-Aso Falls Tours,1,2,10000", "", nullptr},
      // Where there is no users.txt there is no report: shop's is not north's.
      {{"-Cshop/north", "--report"}, "", 1, "", "zandorik: there is no users.txt here; there is no report\n", nullptr},
      {{"-C", "nowhere"}, registers, 2, "", "zandorik: cannot change to directory nowhere: No such file or directory\n",
       nullptr},
      {{"-C", "shop", "--report", "-C", "users.txt"}, "", 2, "",
       "zandorik: cannot change to directory users.txt: Not a directory\n", nullptr},
      {{"-C"}, registers, 2, "", "zandorik: option requires an argument -- 'C'\n" + usage, nullptr},
      {{"--directory"}, registers, 2, "", "zandorik: option '--directory' requires an argument\n" + usage, nullptr},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c.arguments) what += a + " ";
    SCOPED_TRACE(what);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("shop").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("shop/north").c_str(), 0755), 0);
    dir.write("shop/users.txt", ann);
    RunResult r = run_command(dir, RunOptions(), c.arguments, c.input);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts);
    }
    EXPECT_FALSE(dir.exists("users.txt"));
    if (c.users != nullptr) {
      EXPECT_NE(dir.read(c.users).find("bob "), std::string::npos) << c.users;
    }
    if (c.users == nullptr || std::string(c.users) != "shop/users.txt") {
      EXPECT_EQ(dir.read("shop/users.txt"), ann);
    }
  }
}

bool on_path(const std::string& program) {
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and gives what it printed, or fails the test.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << ":\n" << out;
  return out;
}

// Builds the package of the tree under test into dir and gives its path.
std::string build_package(const TempDir& dir) {
  shell("cpack -G DEB --config '" ZANDORIK_BUILD_DIR "/CPackConfig.cmake' -B '" + dir.path() + "'");
  std::string deb = shell("ls '" + dir.path() + "'/zandorik_" ZANDORIK_VERSION "_*.deb");
  while (!deb.empty() && deb.back() == '\n') deb.pop_back();
  return deb;
}

TEST(Package, UnpacksIntoAScratchRootAndRuns) {
  if (!on_path("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed, so no Debian package can be built here";
  TempDir dir;
  const std::string deb = build_package(dir);
  ASSERT_TRUE(TempDir::slurp(deb).size() > 0) << deb;
  const std::string root = dir.file("root");
  shell("dpkg-deb -x '" + deb + "' '" + root + "'");

  RunOptions installed;
  installed.program = root + "/usr/bin/zandorik";
  RunResult r = run_command(dir, installed, {"--version"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "zandorik " ZANDORIK_VERSION "\n");
  const std::string doc = root + "/usr/share/doc/zandorik/";
  EXPECT_EQ(shell("gzip -dc '" + root + "/usr/share/man/man1/zandorik.1.gz'"), TempDir::slurp(ZANDORIK_MANUAL));
  EXPECT_EQ(shell("gzip -dc '" + doc + "changelog.gz'"), TempDir::slurp(ZANDORIK_SOURCE_DIR "/docs/changelog"));
  EXPECT_NE(TempDir::slurp(doc + "copyright").find("\nLicense: Apache-2.0\n"), std::string::npos);
  EXPECT_NE(TempDir::slurp(doc + "README.md"), "");
  const std::string depends = shell("dpkg-deb -f '" + deb + "' Depends");
  EXPECT_NE(depends.find("libsodium"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libcrypt1"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpq5"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libacl1"), std::string::npos) << depends;
}

// Debian's own checks of a package: no error, no warning, and none of the
// hardening tags, which lintian reports only as information. Other
// information and pedantic tags are shown when the test fails, but do not
// fail it: they come and go with lintian's versions.
TEST(Package, PassesLintian) {
  if (!on_path("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed, so no Debian package can be built here";
  if (!on_path("lintian")) GTEST_SKIP() << "lintian is not installed, so the package cannot be checked";
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
  // The tree's flags are the tests' own too.
  GTEST_SKIP() << "this tree is built without optimisation or with a sanitizer, so without fortified functions, "
                  "unlike the package that `make deb` builds";
#endif
  TempDir dir;
  const std::string deb = build_package(dir);
  const std::string report = shell("lintian --pedantic --display-info --tag-display-limit 0 --fail-on none '" + deb + "'");
  for (const std::string& line : lines_of(report)) {
    const bool failing = line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 ||
                         line.find(": hardening-") != std::string::npos;
    EXPECT_FALSE(failing) << line << "\nlintian said:\n" << report;
  }
}

// An account that is there but cannot be read is no missing account: the
// operator must not be sent to tell the customer there is none.
TEST(ResetPassword, AUsersFileThatCannotBeReadIsNotAMissingAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  TempDir dir;
  const std::string users = "ann " + token_for("pw") + " BB 5000.000000 2\n";
  dir.write("users.txt", users);
  RunOptions options = as_unprivileged_user(dir);
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir.file("users.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.file("users.txt").c_str(), 0), 0);
  RunResult r = run_command(dir, options, {"--reset-password", "ann"}, "new\nnew\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.find("there is no such account"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the password of ann was not changed"), std::string::npos) << r.err;
  chmod(dir.file("users.txt").c_str(), 0600);
  EXPECT_EQ(dir.read("users.txt"), users);
}

// Standard output that takes nothing: the command did not do what it was
// asked, so its status must not say it did.
TEST(CommandLine, OutputThatCannotBeWrittenIsAFailure) {
  RunOptions options;
  options.in_child = [] {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(126);
  };
  for (const char* command : {"--help", "--version"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    RunResult r = run_command(dir, options, {command});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("zandorik: ", 0), 0u) << r.err;
  }
}

// "--" ends the options; with nothing after it, either the dialogue runs
// or the mistake is named, as every other one is.
TEST(CommandLine, AnEndOfOptionsAloneIsNotAnUnnamedMistake) {
  TempDir dir;
  RunResult r = run_command(dir, RunOptions(), {"--"}, kExit);
  if (r.exit_status == 0) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.rfind("zandorik: ", 0), 0u) << r.err;
  }
}

// The export's reader went away: the reason said is that, not another
// call's leftover error number.
TEST(Transfer, AnExportToAPipeNobodyReadsSaysWhy) {
  TempDir dir;
  const RunOptions database = with_database(PgServer::shared().fresh_database());
  std::string accounts;
  for (int i = 0; i < 2000; ++i) accounts += "u" + std::to_string(i) + " " + kDummyToken + " N/A 0.000000 0\n";
  ASSERT_EQ(run_command(dir, database, {"--import", "-"}, accounts).exit_status, 0);
  RunOptions closed = database;
  closed.in_child = [] {
    // As a caller that ignores SIGPIPE leaves it, with its reader gone.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(126);
    close(ends[0]);
  };
  RunResult r = run_command(dir, closed, {"--export", "-"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "zandorik: could not export to standard output (Broken pipe)\n");
}

// An export over a link, as over users.txt, goes to the file the link
// names; the link stays.
TEST(Transfer, AnExportOverALinkReplacesTheFileItNames) {
  TempDir dir;
  const RunOptions database = with_database(PgServer::shared().fresh_database());
  const std::string ann = "ann " + kDummyToken + " BB 5000.000000 2\n";
  ASSERT_EQ(run_command(dir, database, {"--import", "-"}, ann).exit_status, 0);
  dir.write("saved-1224.txt", "an older export\n");
  ASSERT_EQ(symlink("saved-1224.txt", dir.file("latest.txt").c_str()), 0);
  RunResult r = run_command(dir, database, {"--export", "latest.txt"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  struct stat link {};
  ASSERT_EQ(lstat(dir.file("latest.txt").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(dir.read("saved-1224.txt"), ann);
  // A link to nothing names no file to replace: neither it nor a new file.
  ASSERT_EQ(symlink("gone.txt", dir.file("dangling.txt").c_str()), 0);
  RunResult dangling = run_command(dir, database, {"--export", "dangling.txt"});
  EXPECT_EQ(dangling.exit_status, 1);
  EXPECT_EQ(dangling.err, "zandorik: could not export to dangling.txt (it is a link to a file that does not exist)\n");
  ASSERT_EQ(lstat(dir.file("dangling.txt").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_FALSE(dir.exists("gone.txt"));
}

// A name typed in UTF-8 and longer than the 99 bytes a name keeps is cut
// there, and the cut may fall inside a character. The client typed UTF-8
// text: a UTF8 database must not refuse the name as if it were not.
TEST(Registration, ALongUtf8NameIsNotRefusedAsNotUtf8) {
  const std::string utf8_db = "utf8longnames";
  run_sql(PgServer::shared().conninfo("postgres"),
          "CREATE DATABASE " + utf8_db + " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  std::string name;
  for (int i = 0; i < 50; ++i) name += "\xc3\xa9";  // 100 bytes, 50 characters
  TempDir dir;
  RunResult r = run_program(dir.path(), register_keys(name, "pw") + login_keys(name, "pw") + "8\n\n",
                            with_database(PgServer::shared().conninfo(utf8_db)));
  EXPECT_EQ(r.out.find("A user name must be UTF-8 text here"), std::string::npos);
  EXPECT_NE(r.out.find(kLoginOk), std::string::npos) << "the name typed again logs in";
  EXPECT_EQ(r.err, "");
}

}  // namespace
