// The accounts moved into PostgreSQL and out of it: --import and --export,
// whole or not at all, whatever comes in their way.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "accounts/password.h"
#include "cluster.h"
#include "database_support.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "session.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

// ann, and as many more accounts, u1 and on, so that an export of them takes
// a while.
std::string database_with_many(const TempDir& dir, int more) {
  const std::string db = database_with_ann(dir);
  if (db == "") return db;
  run_sql(db,
          "INSERT INTO zandorik_accounts (name, password, place, price, count)"
          " SELECT 'u' || g, '" +
              kDummyToken + "', 'N/A', 0, 0 FROM generate_series(1, " + std::to_string(more) + ") g");
  return db;
}

TEST(Database, ImportThenExportGivesBackTheAccounts) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  const std::string ann = "ann " + token_for("a") + " BB 5000.000000 2";
  const std::string cy = "cy " + token_for("c") + " " + kFree;
  dir.write("old.txt", ann + "\nbob clear " + kFree + "\nthis line is damaged\n" + "ann " + token_for("other") + " " +
                           kFree + "\n" + cy + "\n");
  RunResult imported = run_with(dir, db, {"--import", dir.file("old.txt")});
  // The damaged line was not imported: the status says so.
  EXPECT_EQ(imported.exit_status, 1) << imported.err;
  EXPECT_TRUE(std::regex_match(imported.out, std::regex("1 clear password hashed in [0-9]+\\.[0-9] s\n"
                                                        "3 accounts added, 1 name was already there\n")))
      << imported.out;
  EXPECT_EQ(imported.err, "zandorik: " + dir.file("old.txt") + " line 3 is damaged; it is not imported\n" +
                              "zandorik: " + dir.file("old.txt") +
                              " line 4: ann is already there; it is not imported\n");

  // Names taken by the first import stay as they are; new ones come last.
  dir.write("more.txt", "cy " + token_for("later") + " " + kFree + "\ndee " + token_for("d") + " " + kFree + "\n");
  imported = run_with(dir, db, {"--import", dir.file("more.txt")});
  EXPECT_EQ(imported.exit_status, 0) << "a name already there is no fault of the file";
  EXPECT_EQ(imported.out, "1 account added, 1 name was already there\n");
  EXPECT_EQ(imported.err, "zandorik: " + dir.file("more.txt") + " line 1: cy is already there; it is not imported\n");

  RunResult exported = run_with(dir, db, {"--export", dir.file("out.txt")});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_EQ(exported.out, "4 accounts exported to " + dir.file("out.txt") + "\n");
  const std::vector<std::string> lines = lines_of(dir.read("out.txt"));
  ASSERT_EQ(lines.size(), 4u) << dir.read("out.txt");
  EXPECT_EQ(lines[0], ann);
  EXPECT_EQ(lines[2], cy);
  EXPECT_EQ(lines[3], "dee " + token_for("d") + " " + kFree);
  // The clear password went in as a token of itself.
  const std::string bob_token = lines[1].substr(4, lines[1].size() - 4 - kFree.size() - 1);
  EXPECT_EQ(lines[1], "bob " + bob_token + " " + kFree);
  EXPECT_TRUE(is_password_token(bob_token)) << bob_token;
  EXPECT_TRUE(password_matches("clear", bob_token));

  // And the imported accounts are the program's own.
  RunResult session = run_with(dir, db, {}, login_keys("bob", "clear") + kExitLoggedIn);
  EXPECT_NE(session.out.find(kLoginOk), std::string::npos) << session.out;
  EXPECT_FALSE(dir.exists("users.txt"));
}

TEST(Database, ExportIsAllOrNothing) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  RunResult nowhere = run_with(dir, db, {"--export", dir.file("no/such/dir/out.txt")});
  EXPECT_EQ(nowhere.exit_status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err.rfind("zandorik: could not export to " + dir.file("no/such/dir/out.txt") + " (", 0), 0u)
      << nowhere.err;
  EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1);

  // An export over a file replaces it whole.
  dir.write("out.txt", "something else, longer than what replaces it\n" + std::string(1000, 'x'));
  ASSERT_EQ(run_with(dir, db, {"--export", dir.file("out.txt")}).exit_status, 0);
  EXPECT_EQ(dir.read("out.txt"), "ann " + token_for("a") + " " + kFree + "\n");
}

// The export holds every token: it is readable by its owner alone, whatever
// umask the operator runs with, unless it replaces a file whose mode the
// operator chose.
TEST(Database, AnExportIsTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  const struct {
    const char* what;
    mode_t umask;
    mode_t existing;  // the mode of the file exported over; 0 for none
    mode_t mode;
  } cases[] = {
      {"a new file, umask 022", 022, 0, 0600},
      {"a new file, umask 0", 0, 0, 0600},
      {"a new file, umask 077", 077, 0, 0600},
      {"over a file of mode 0640", 0, 0640, 0640},
  };
  for (const auto& c : cases) {
    const std::string out = dir.file("out.txt");
    unlink(out.c_str());
    if (c.existing != 0) {
      dir.write("out.txt", "old\n");
      ASSERT_EQ(chmod(out.c_str(), c.existing), 0);
    }
    RunOptions options = with_database(db);
    const mode_t mask = c.umask;
    options.in_child = [on = options.in_child, mask] {
      if (on) on();
      umask(mask);
    };
    options.arguments = {"--export", out};
    RunResult r = run_program(dir.path(), "", options);
    ASSERT_EQ(r.exit_status, 0) << c.what << ": " << r.err;
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0) << c.what;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(dir.read("out.txt"), "ann " + token_for("a") + " " + kFree + "\n") << c.what;
  }
}

// What is named to be imported must be there: a missing file is not an
// empty one.
TEST(Database, ImportingWhatIsNotThereFails) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  ASSERT_EQ(symlink(dir.file("gone.txt").c_str(), dir.file("dangling.txt").c_str()), 0);
  dir.write("inside", "");
  const struct {
    const char* what;
    std::string path;
    std::string why;
  } cases[] = {
      {"a missing file", dir.file("missing.txt"), "it does not exist"},
      {"a link to a missing file", dir.file("dangling.txt"), "it is a link to a file that does not exist"},
      {"a missing folder", dir.file("no/such/dir/old.txt"), "it does not exist"},
      {"a path through a file", dir.file("inside/old.txt"), "Not a directory"},
      {"a folder", dir.path(), "it is a directory"},
  };
  for (const auto& c : cases) {
    RunResult r = run_with(dir, db, {"--import", c.path});
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "zandorik: cannot read " + c.path + " (" + c.why + "); nothing was imported\n") << c.what;
  }
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ',' ORDER BY id) FROM zandorik_accounts"), "ann")
      << "nothing was added";
}

// An import whose connection is cut connects again and finishes, adding
// each account once, and says what it did, also when the cut took the
// answer of a commit that was made.
TEST(Database, AnImportCutOffConnectsAgainAndSaysWhatItDid) {
  auto cut_at = [](char type, const char* start) {
    return [type, start](const ServerMessage& m) {
      return m.connection == 0 && m.is(type, start) ? Act::kCut : Act::kPass;
    };
  };
  // The answer of the insert, which gives back the rows it left out.
  const Rule at_rows_left_out = [](const ServerMessage& m) {
    return m.connection == 0 && answers_the_import_insert(m) ? Act::kCut : Act::kPass;
  };
  // Into an empty table, the rows go in straight; into one that holds
  // accounts, through a table of their own.
  const struct {
    const char* what;
    Rule rule;
    bool empty;
  } cases[] = {
      {"at the start of its rows", cut_at('G', ""), false},
      {"at the end of its rows", cut_at('C', "COPY"), false},
      {"at its insert", at_rows_left_out, false},
      {"at its commit", at_first_commit(Act::kCut), false},
      {"at the start of its rows, into an empty table", cut_at('G', ""), true},
      {"at the end of its rows, into an empty table", cut_at('C', "COPY"), true},
      {"at its commit, into an empty table", at_first_commit(Act::kCut), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = c.empty ? PgServer::shared().fresh_database() : database_with_ann(dir);
    ASSERT_NE(db, "");
    dir.write("more.txt", (c.empty ? "" : "ann " + token_for("other") + " " + kFree + "\n") + "cy " + token_for("c") +
                              " " + kFree + "\ndee " + token_for("d") + " " + kFree + "\n");
    Proxy proxy(c.rule);
    RunResult r = run_with(dir, db + " " + proxy.host(), {"--import", dir.file("more.txt")});
    EXPECT_EQ(proxy.acted(), 1);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.empty ? "2 accounts added, 0 names were already there\n"
                             : "2 accounts added, 1 name was already there\n");
    EXPECT_EQ(r.err, c.empty
                         ? ""
                         : "zandorik: " + dir.file("more.txt") + " line 1: ann is already there; it is not imported\n");
    EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ' ' ORDER BY id) FROM zandorik_accounts"),
              c.empty ? "cy dee" : "ann cy dee");
  }
}

// An import whose commit answer is lost is told as done only once its
// accounts are seen in the table: not when the server reports its
// transaction committed though none of them is there, as a new primary
// that gave the lost transaction's id to other work does; whichever way its
// rows went in.
TEST(Database, AnImportsLostCommitIsToldDoneOnlyWhenItsAccountsAreThere) {
  for (bool made : {true, false}) {
    for (bool empty : {true, false}) {
      SCOPED_TRACE(std::string(made ? "made, its answer cut" : "rolled back and reported made") +
                   (empty ? ", into an empty table" : ", into a table that holds accounts"));
      TempDir dir;
      const std::string db = empty ? PgServer::shared().fresh_database() : database_with_ann(dir);
      ASSERT_NE(db, "");
      // A name with the characters an array's text must escape, too.
      dir.write("more.txt",
                "cy " + token_for("c") + " " + kFree + "\nd\"e\\{,} " + token_for("d") + " " + kFree + "\n");
      const FalseCommit trick = commit_lost_and_reported_made();
      Proxy proxy(made ? at_first_commit(Act::kCut) : trick.rule, false, made ? nullptr : trick.rewrite);
      RunResult r = run_with(dir, db + " " + proxy.host(), {"--import", dir.file("more.txt")});
      EXPECT_EQ(proxy.acted(), 1);
      const std::string accounts = run_sql(db, "SELECT string_agg(name, ' ' ORDER BY id) FROM zandorik_accounts");
      if (made) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "2 accounts added, 0 names were already there\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(accounts, empty ? "cy d\"e\\{,}" : "ann cy d\"e\\{,}");
        continue;
      }
      EXPECT_EQ(r.exit_status, 1) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("zandorik: could not learn whether " + dir.file("more.txt") + " was imported (", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find("; then the accounts table does not hold the accounts imported); check with --export\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(accounts, empty ? "" : "ann");
    }
  }
}

// An import into an empty table, while a terminal registers one of its
// names: that name is the terminal's, and the import adds the others.
TEST(Database, AnImportMeetsANameRegisteredMeanwhile) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  ASSERT_EQ(run_with(dir, db, {}, "4\n\n").exit_status, 0);  // makes the table
  PGconn* terminal = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(terminal), CONNECTION_OK);
  PQclear(PQexec(terminal, "BEGIN"));
  PQclear(PQexec(terminal, ("INSERT INTO zandorik_accounts (name, password, place, price, count) VALUES ('dee', '" +
                            token_for("d") + "', 'N/A', 0, 0)")
                               .c_str()));
  dir.write("more.txt", "cy " + token_for("c") + " " + kFree + "\ndee " + token_for("other") + " " + kFree + "\nfay " +
                            token_for("f") + " " + kFree + "\n");
  // The import finds the table empty, and waits on dee until the terminal
  // commits.
  RunOptions options = with_database(db);
  options.arguments = {"--import", dir.file("more.txt")};
  Child import_run = start_program(dir.path(), options);
  const bool waited = wait_until(db,
                                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                 " AND application_name = 'zandorik' AND wait_event_type = 'Lock'",
                                 "1", 60);
  PQclear(PQexec(terminal, "COMMIT"));
  PQfinish(terminal);
  RunResult r;
  finish_program(import_run, "", 0, options.timeout_seconds, r);
  ASSERT_TRUE(waited) << "the import did not wait on the terminal's name: " << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "2 accounts added, 1 name was already there\n");
  EXPECT_EQ(r.err, "zandorik: " + dir.file("more.txt") + " line 2: dee is already there; it is not imported\n");
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name || ' ' || (password = '" + token_for("d") +
                            "'), ', ' ORDER BY name) FROM zandorik_accounts"),
            "cy false, dee true, fay false");
}

// The table's password column holds 99 bytes, and SHA-512 crypt's hashes
// that a users file holds take more: such a line is said and skipped, the
// rest imported; the import ends 1, as for any line it cannot hold.
TEST(Database, AnImportSkipsAHashTooLongForTheTable) {
  TempDir dir;
  const std::string db = database_of(dir, "");
  ASSERT_NE(db, "");
  const std::string bob = "bob " + older_hash("$2b$", "b") + " " + kFree + "\n";
  dir.write("old.txt", "ann " + older_hash("$6$", "a") + " " + kFree + "\n" + bob);
  RunResult r = run_with(dir, db, {"--import", dir.file("old.txt")});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "1 account added, 0 names were already there\n");
  EXPECT_EQ(r.err, "zandorik: " + dir.file("old.txt") +
                       " line 1 holds a password hash longer than 99 bytes, which the database cannot hold; it is not "
                       "imported\n");
  EXPECT_EQ(run_sql(db, "SELECT name || ' ' || password FROM zandorik_accounts"), bob.substr(0, bob.find(" N/A")));
}

// An import into a UTF8 database skips the lines whose texts are not UTF-8,
// said by their line of the file, and imports the rest.
TEST(Database, AnImportIntoAUtf8DatabaseSkipsTheLinesItCannotHold) {
  TempDir dir;
  const std::string db = utf8_database();
  auto line = [](const std::string& name) { return name + " " + token_for("x") + " " + kFree + "\n"; };
  // What PostgreSQL refuses, line by line from the fourth, and what it takes.
  const std::string file = line("ann") + "this line is damaged\n\n" +
                           line(
                               "b\xE9"
                               "b") +
                           line("over\xC0\xAF") + line("half\xED\xA0\x80") + line("beyond\xF4\x90\x80\x80") +
                           line("cut\xE2\x82") +
                           line(
                               "d\xC3\xA9"
                               "e") +
                           line("smile\xF0\x9F\x98\x80") + line("edge\xF4\x8F\xBF\xBF");
  dir.write("old.txt", file);
  RunResult r = run_with(dir, db, {"--import", dir.file("old.txt")});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "4 accounts added, 0 names were already there\n");
  std::string err = "zandorik: " + dir.file("old.txt") + " line 2 is damaged; it is not imported\n";
  for (int n = 4; n <= 8; ++n) {
    err += "zandorik: " + dir.file("old.txt") + " line " + std::to_string(n) +
           " holds text that is not UTF-8, which the database cannot hold; it is not imported\n";
  }
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ' ' ORDER BY id) FROM zandorik_accounts"),
            "ann d\xC3\xA9"
            "e smile\xF0\x9F\x98\x80 edge\xF4\x8F\xBF\xBF");
}

// A name that holds a backslash goes through COPY's text form, where a
// backslash starts an escape: "dom\bob" and "a\tb" (a backslash and a t,
// not a tab) must come back byte for byte and log in, into an empty table
// (copied straight in) as into one that holds accounts (through a table of
// the import's own).
TEST(Database, ANameWithABackslashComesBackByteForByte) {
  const std::vector<std::string> names = {"dom\\bob", "a\\tb", "end\\", "two\\\\n", "\\N"};
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "into an empty table" : "into a table that holds ann");
    TempDir dir;
    const std::string db = empty ? PgServer::shared().fresh_database() : database_with_ann(dir);
    ASSERT_NE(db, "");
    std::string file;
    for (std::size_t i = 0; i < names.size(); ++i)
      file += names[i] + " " + token_for("p" + std::to_string(i)) + " " + kFree + "\n";
    dir.write("slashes.txt", file);
    RunResult imported = run_with(dir, db, {"--import", dir.file("slashes.txt")});
    EXPECT_EQ(imported.exit_status, 0) << imported.err;
    EXPECT_EQ(imported.out, std::to_string(names.size()) + " accounts added, 0 names were already there\n");

    RunResult exported = run_with(dir, db, {"--export", "-"});
    EXPECT_EQ(exported.exit_status, 0) << exported.err;
    EXPECT_EQ(exported.out, (empty ? "" : "ann " + token_for("a") + " " + kFree + "\n") + file);
    for (std::size_t i = 0; i < names.size(); ++i) {
      RunResult session = run_with(dir, db, {}, login_keys(names[i], "p" + std::to_string(i)) + kExitLoggedIn);
      EXPECT_NE(session.out.find(kLoginOk), std::string::npos) << names[i] << " does not log in";
    }
  }
}

// What an import leaves out is said by its line, a screenful at most of
// each kind and the rest counted, so that a binary file named by mistake
// does not bury the terminal; lines left out for what they hold make the
// status 1, names already there do not.
TEST(Database, AnImportSaysWhatItLeftOutAScreenfulAtATime) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  std::string names;
  for (int i = 1; i <= 30; ++i) names += "u" + std::to_string(i) + " " + kDummyToken + " " + kFree + "\n";
  dir.write("names.txt", names);
  ASSERT_EQ(run_with(dir, db, {"--import", dir.file("names.txt")}).exit_status, 0);
  std::string damaged;
  for (int i = 0; i < 50; ++i) damaged += "damaged line " + std::to_string(i) + "\n";
  dir.write("damaged.txt", damaged + "new " + kDummyToken + " " + kFree + "\n");
  ASSERT_EQ(std::system(("cp /usr/bin/true '" + dir.file("true") + "'").c_str()), 0);

  auto said = [&](const std::string& file, int line, const std::string& what) {
    return "zandorik: " + dir.file(file) + " line " + std::to_string(line) + what + "; it is not imported";
  };
  const struct {
    const char* file;
    int status;
    std::string out;
    std::string first, last;  // the first and the last line of standard error
  } cases[] = {
      {"names.txt", 0, "0 accounts added, 30 names were already there\n", said("names.txt", 1, ": u1 is already there"),
       "zandorik: ... and 11 more names already there"},
      {"damaged.txt", 1, "1 account added, 0 names were already there\n", said("damaged.txt", 1, " is damaged"),
       "zandorik: ... and 31 more lines of " + dir.file("damaged.txt") + " not imported"},
      {"true", 1, "0 accounts added, 0 names were already there\n", said("true", 1, " is damaged"),
       "zandorik: ... and "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = run_with(dir, db, {"--import", dir.file(c.file)});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 20u) << r.err;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back().rfind(c.last, 0), 0u) << lines.back();
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
      EXPECT_NE(lines[i].find("; it is not imported"), std::string::npos) << lines[i];
  }
}

// An export killed halfway leaves a hidden copy of part of the tokens; the
// next export to the same file must not leave it there for good.
TEST(Database, AKilledExportLeavesNoTokensBehindTheNext) {
  TempDir dir;
  const std::string db = database_with_many(dir, 300000);
  ASSERT_NE(db, "");
  RunOptions options = with_database(db);
  options.arguments = {"--export", dir.file("out.txt")};
  Child export_run = start_program(dir.path(), options);
  close(export_run.in);
  const bool started = wait_for_hidden_temporary(dir, "out.txt");
  kill(export_run.pid, SIGKILL);
  int status = 0;
  waitpid(export_run.pid, &status, 0);
  close(export_run.out);
  close(export_run.err);
  ASSERT_TRUE(started) << "the export made no temporary file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export ended before it could be killed";
  ASSERT_EQ(hidden_temporaries(dir, "out.txt").size(), 1u) << "killed halfway, it left its temporary file";

  RunResult again = run_with(dir, db, {"--export", dir.file("out.txt")});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(hidden_temporaries(dir, "out.txt"), std::vector<std::string>());
}

// Told to stop once its rows are all in, an export still puts its whole file
// in place before the signal takes effect: half a commit helps nobody. The
// signal comes as the program flushes the new file to disk, the commit's
// own step, from strace at that very call.
TEST(Database, AnExportToldToStopWhileItCommitsFinishesFirst) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_FAIL() << "strace is not installed";
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  ASSERT_EQ(run_with(dir, db, {"--export", dir.file("whole.txt")}).exit_status, 0);
  RunOptions options = with_database(db);
  options.wrapper = {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGTERM"};
  options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  options.arguments = {"--export", dir.file("out.txt")};
  RunResult r = run_program(dir.path(), "", options);
  EXPECT_FALSE(r.timed_out);
  // strace ends as its program did.
  EXPECT_EQ(r.signal, SIGTERM) << "the termination still takes effect; " << r.err;
  ASSERT_TRUE(dir.exists("out.txt")) << "the commit was cut short";
  EXPECT_EQ(dir.read("out.txt"), dir.read("whole.txt"));
  EXPECT_EQ(hidden_temporaries(dir, "out.txt"), std::vector<std::string>());
}

// A server that stops answering halfway through an export: Ctrl-C, SIGTERM
// and SIGHUP must still end the export, with no file made and no hidden copy
// of the tokens left, rather than wait with the signals held for as long as
// the server sleeps.
TEST(Database, AnExportFromAServerThatStopsAnsweringCanBeStopped) {
  TempDir dir;
  const std::string db = database_with_many(dir, 2000000);
  ASSERT_NE(db, "");
  const std::string others =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
      " AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunOptions options = with_database(db);
    options.arguments = {"--export", dir.file("out.txt")};
    Child export_run = start_program(dir.path(), options);
    close(export_run.in);
    const bool started = wait_for_hidden_temporary(dir, "out.txt");
    const std::string backend = run_sql(db,
                                        "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                        " AND pid <> pg_backend_pid() AND backend_type = 'client backend' LIMIT 1");
    if (!started || backend == "") {
      kill(export_run.pid, SIGKILL);
      waitpid(export_run.pid, nullptr, 0);
      FAIL() << (started ? "the export's connection was not found" : "the export made no temporary file");
    }
    const pid_t frozen = static_cast<pid_t>(std::stol(backend));
    ASSERT_EQ(kill(frozen, SIGSTOP), 0);
    struct Thaw {
      pid_t pid;
      ~Thaw() { kill(pid, SIGCONT); }
    } thaw{frozen};
    kill(export_run.pid, sig);
    // An export that held the signal until it gave up on the server would
    // say so on standard error and exit on its own; one that heeds it ends
    // at once, silent.
    RunResult r;
    finish_program(export_run, "", 0, 60, r);
    kill(frozen, SIGCONT);
    EXPECT_FALSE(r.timed_out) << "the signal did not end the export";
    EXPECT_EQ(r.signal, sig) << "the signal still takes effect";
    EXPECT_EQ(r.err, "") << "the export waited for the server before the signal took effect";
    EXPECT_FALSE(dir.exists("out.txt"))
        << "out.txt was put in place though the export was told to stop before it was whole";
    EXPECT_EQ(hidden_temporaries(dir, "out.txt"), std::vector<std::string>()) << "a copy of the tokens was left";
    // The server's side of the stopped export ends before the next one looks.
    ASSERT_TRUE(wait_until(db, others, "0", 60)) << "the stopped export's session stays on the server";
  }
}

// A change the server refuses (a trigger's error on an imported row, a
// check on a new account) says why, but the row the server quotes holds a
// password token, which only its owner may read (an export is 0600): it
// must not reach standard error.
TEST(Database, ARowTheServerRefusesIsNotQuotedWithItsToken) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  RunResult made = run_with(dir, db, {}, kExit);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  run_sql(db,
          "CREATE FUNCTION no_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
          " IF NEW.name = 'bad' THEN RAISE EXCEPTION 'no such name here'; END IF; RETURN NEW; END $$;"
          "CREATE TRIGGER no_bad BEFORE INSERT ON zandorik_accounts FOR EACH ROW EXECUTE FUNCTION no_bad()");
  const std::string token = token_for("b");
  dir.write("in.txt", "ann " + token_for("a") + " " + kFree + "\nbad " + token + " " + kFree + "\n");
  RunResult r = run_with(dir, db, {"--import", dir.file("in.txt")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("no such name here"), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  // Not the token, nor the part of it that tells one from another.
  EXPECT_EQ(r.err.find(token.substr(0, 40)), std::string::npos) << r.err;
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM zandorik_accounts"), "0");

  // A registration the table refuses: the server quotes the failing row,
  // with the new account's token in it.
  run_sql(db, "ALTER TABLE zandorik_accounts ADD CONSTRAINT not_worse CHECK (name <> 'worse')");
  RunResult registered = run_with(dir, db, {}, register_keys("worse", "w") + kExit);
  EXPECT_EQ(registered.exit_status, 0);
  EXPECT_NE(registered.out.find(kRegisterPrompts + kNotStored), std::string::npos) << registered.out;
  EXPECT_NE(registered.err.find("not_worse"), std::string::npos) << registered.err;
  EXPECT_EQ(registered.err.find("$argon2id$"), std::string::npos) << registered.err;
}

}  // namespace
