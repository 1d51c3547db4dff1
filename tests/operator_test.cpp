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

#include <cstdio>
#include <cstdlib>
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
  // Reads what the terminal shows until text is there, for ten seconds at most.
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 100 && screen.find(text) == std::string::npos; ++i) {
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
          "GRANT SELECT ON zandorik_accounts TO reader");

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

// Fifteen hundred bookings of the most tickets a booking holds: the sums
// are far beyond 32 bits and the revenue beyond what a float keeps.
std::string report_accounts() {
  std::string users = "ann " + kDummyToken + " BB 5000.000000 2\n" + "cy " + kDummyToken + " BB 5000.000000 3\n" +
                      "eve " + kDummyToken + " AA 3000.000000 1\n" + "dan " + kDummyToken + " N/A 0.000000 0\n" +
                      // Not a package of the brochure: in no row.
                      "zed " + kDummyToken + " ZZ 100.000000 4\n";
  char name[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "big%04d ", i);
    users += name + kDummyToken + " JJ 14000.000000 2147483647\n";
  }
  for (int i = 0; i < 500; ++i) {
    std::snprintf(name, sizeof name, "mid%04d ", i);
    users += name + kDummyToken + " II 12000.000000 2147483647\n";
  }
  return users;
}

TEST(Report, BookingsTicketsAndRevenuePerPackage) {
  const std::string table =
      "Code  Package                         Bookings        Tickets            Revenue\n"
      "AA    Isla Gigantis Tours                    1              1               3000  #\n"
      "BB    Mag-Aso Falls Tours                    2              5              25000  #\n"
      "CC    Mambukal Resort Tours                  0              0                  0\n"
      "DD    Boracay Beach Resort                   0              0                  0\n"
      "EE    Whispering Palms Island Resort         0              0                  0\n"
      "FF    La Vista Highlands                     0              0                  0\n"
      "GG    Punta Bulata Resort & Spa              0              0                  0\n"
      "HH    Big BamBoo Beach Resort                0              0                  0\n"
      "II    Nature's Village Resort              500  1073741823500  12884901882000000  " +
      std::string(20, '#') +
      "\n"
      "JJ    Artistic Diving & Beach Resort      1000  2147483647000  30064771058000000  " +
      std::string(40, '#') +
      "\n"
      "      Total                               1503  3221225470506  42949672940028000\n";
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
      ",Total,1503,3221225470506,42949672940028000\r\n";
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, report_accounts());
    RunResult r = run_command(dir, store->options(), {"--report"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, table);
    RunResult spreadsheet = run_command(dir, store->options(), {"--report", "--csv"});
    EXPECT_EQ(spreadsheet.exit_status, 0);
    EXPECT_EQ(spreadsheet.err, "");
    EXPECT_EQ(spreadsheet.out, csv);
  }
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

TEST(Report, NoAccountsAtAll) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, "");
    RunResult r = run_command(dir, store->options(), {"--report", "--csv"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[1], "AA,Isla Gigantis Tours,0,0,0\r");
    EXPECT_EQ(lines[11], ",Total,0,0,0\r");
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
  EXPECT_EQ(imported.exit_status, 0);
  EXPECT_EQ(imported.out, "2 accounts added, 0 names were already there\n");
  EXPECT_EQ(imported.err, "zandorik: standard input line 2 is damaged; it is not imported\n");

  RunResult again = run_command(dir, database, {"--import", "-"}, bob + "\n");
  EXPECT_EQ(again.out, "0 accounts added, 1 name was already there\n");

  RunResult exported = run_command(dir, database, {"--export", "-"});
  EXPECT_EQ(exported.exit_status, 0);
  EXPECT_EQ(exported.err, "");
  EXPECT_EQ(exported.out, ann + "\n" + bob + "\n");
  EXPECT_FALSE(dir.exists("-"));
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

// The options a manual page's source describes: the first word of each
// tagged paragraph (".TP") of its OPTIONS section.
std::set<std::string> described_in(const std::string& manual) {
  const std::size_t start = manual.find(".SH OPTIONS\n");
  const std::size_t end = manual.find(".SH ", start + 1);
  std::set<std::string> described;
  if (start == std::string::npos) return described;
  const std::vector<std::string> lines = lines_of(manual.substr(start, end - start));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::set<std::string> tag = options_in(lines[i + 1].substr(0, lines[i + 1].find(' ', 4)));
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
  EXPECT_EQ(in_help, (std::set<std::string>{"--help", "--version", "--import", "--export", "--reset-password",
                                            "--report", "--csv"}));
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

TEST(Package, UnpacksIntoAScratchRootAndRuns) {
  if (!on_path("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed, so no Debian package can be built here";
  TempDir dir;
  shell("cpack -G DEB --config '" ZANDORIK_BUILD_DIR "/CPackConfig.cmake' -B '" + dir.path() + "'");
  std::string deb = shell("ls '" + dir.path() + "'/zandorik_" ZANDORIK_VERSION "_*.deb");
  while (!deb.empty() && deb.back() == '\n') deb.pop_back();
  ASSERT_TRUE(TempDir::slurp(deb).size() > 0) << deb;
  const std::string root = dir.file("root");
  shell("dpkg-deb -x '" + deb + "' '" + root + "'");

  RunOptions installed;
  installed.program = root + "/usr/bin/zandorik";
  RunResult r = run_command(dir, installed, {"--version"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "zandorik " ZANDORIK_VERSION "\n");
  EXPECT_EQ(TempDir::slurp(root + "/usr/share/man/man1/zandorik.1"), TempDir::slurp(ZANDORIK_MANUAL));
  EXPECT_NE(TempDir::slurp(root + "/usr/share/doc/zandorik/README.md"), "");
  const std::string depends = shell("dpkg-deb -f '" + deb + "' Depends");
  EXPECT_NE(depends.find("libsodium"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpq5"), std::string::npos) << depends;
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
  closed.in_child = [on = database.in_child] {
    on();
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
