// The accounts in PostgreSQL: the table the program finds or makes, the
// roles and encodings it meets, and the command line that serves them.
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

// A password put into the table in the clear, by hand or by an older
// program, is stored as its token from its owner's next login on; a wrong
// password changes nothing.
TEST(Database, AClearPasswordIsHashedAtItsOwnersLogin) {
  TempDir dir;
  const std::string bob = "bob " + token_for("b") + " " + kFree;
  const std::string db = database_of(dir, "ann " + token_for("a") + " BB 5000.000000 2\n" + bob + "\n");
  ASSERT_NE(db, "");
  run_sql(db, "UPDATE zandorik_accounts SET password = 'inclear' WHERE name = 'ann'");
  const std::string ann_password = "SELECT password FROM zandorik_accounts WHERE name = 'ann'";

  RunResult wrong = run_with(dir, db, {}, login_keys("ann", "inclea") + "4\n\n");
  EXPECT_EQ(wrong.out, kBanner + kMainMenu + kLoginPrompts + "Password mismatch\n" + kMainMenu + kFarewell);
  EXPECT_EQ(run_sql(db, ann_password), "inclear");

  // A role that may only read the table logs in all the same; the password
  // stays in the clear, and standard error says so. The failed login
  // above is its to clear, as for every role that logs clients in.
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts TO reader;"
          "GRANT SELECT, INSERT, UPDATE, DELETE ON zandorik_login_failures TO reader;"
          "GRANT INSERT ON zandorik_history TO reader");
  RunResult read_only = run_with(dir, db + " user=reader", {}, login_keys("ann", "inclear") + kExitLoggedIn);
  EXPECT_EQ(read_only.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(read_only.err,
            "zandorik: the accounts database refused the request (ERROR: permission denied for table "
            "zandorik_accounts)\n"
            "zandorik: a password kept in the clear could not be stored hashed at login; it stays so for now\n");
  EXPECT_EQ(run_sql(db, ann_password), "inclear");

  RunResult right = run_with(dir, db, {}, login_keys("ann", "inclear") + kExitLoggedIn);
  EXPECT_EQ(right.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(right.err, "");
  const std::string token = run_sql(db, ann_password);
  EXPECT_TRUE(is_password_token(token)) << token;
  EXPECT_TRUE(password_matches("inclear", token));

  // The token logs in as the clear password did, and the rest of the row
  // and the other rows are as they were.
  RunResult again = run_with(dir, db, {}, login_keys("ann", "inclear") + kExitLoggedIn);
  EXPECT_EQ(again.out, right.out);
  EXPECT_EQ(run_sql(db, ann_password), token) << "hashed once";
  run_with(dir, db, {"--export", dir.file("out.txt")});
  EXPECT_EQ(dir.read("out.txt"), "ann " + token + " BB 5000.000000 2\n" + bob + "\n");
}

// A careful administrator makes the table and lets the program's role only
// read and write it: the program must not need to create anything.
TEST(Database, ARoleThatMayOnlyReadAndWriteTheTable) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE clerk LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
          "GRANT SELECT, INSERT, UPDATE ON zandorik_accounts TO clerk;"
          "GRANT SELECT, INSERT, UPDATE, DELETE ON zandorik_login_failures TO clerk;"
          "GRANT SELECT, INSERT ON zandorik_history TO clerk");
  const std::string clerk = db + " user=clerk";

  RunResult r = run_with(dir, clerk, {},
                         register_keys("bob", "b") + login_keys("ann", "a") + "\n1\nBB\n1\n2\n\n" + kExitLoggedIn);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(kDone), std::string::npos) << r.out;
  dir.write("more.txt", "cy " + token_for("c") + " " + kFree + "\n");
  RunResult imported = run_with(dir, clerk, {"--import", dir.file("more.txt")});
  EXPECT_EQ(imported.out, "1 account added, 0 names were already there\n") << imported.err;
  RunResult exported = run_with(dir, clerk, {"--export", dir.file("out.txt")});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  const std::vector<std::string> lines = lines_of(dir.read("out.txt"));
  ASSERT_EQ(lines.size(), 3u) << dir.read("out.txt");
  EXPECT_EQ(lines[0], "ann " + token_for("a") + " BB 5000.000000 2");
  EXPECT_EQ(lines[1].rfind("bob $argon2id$", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "cy " + token_for("c") + " " + kFree);
}

// A table of that name made by someone else must be one the program can
// use: otherwise it says so at start-up, in one line, rather than failing,
// or seeming to work, at every command.
TEST(Database, ATableOfAnotherShapeIsRefusedAtStartUp) {
  const std::string identity = "GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
  auto table = [](const std::string& name, const std::string& id, const std::string& price,
                  const std::string& name_unique, const std::string& more) {
    return "CREATE TABLE " + name + " (id bigint " + id + ", name text NOT NULL" + name_unique +
           ", password text NOT NULL, place text NOT NULL, price " + price + " NOT NULL, count integer NOT NULL" +
           more + ")";
  };
  const std::string accounts = "zandorik_accounts";
  const struct {
    const char* what;
    std::string sql;
    const char* wrong;  // nullptr: the table will do
  } cases[] = {
      {"two columns", "CREATE TABLE zandorik_accounts (name text UNIQUE, password text)", "no column id"},
      {"no unique name", table(accounts, identity, "real", "", ""), "no unique index on name alone, checked at once"},
      {"a unique index on name and more", table(accounts, identity, "real", "", ", UNIQUE (name, place)"),
       "no unique index on name alone, checked at once"},
      {"a text price", table(accounts, identity, "text", " UNIQUE", ""), "column price is text, not real"},
      {"a view",
       table("real_accounts", identity, "real", " UNIQUE", "") +
           "; CREATE VIEW zandorik_accounts AS SELECT * FROM real_accounts",
       "it is a view, not a table"},
      {"a column the program gives no value", table(accounts, identity, "real", " UNIQUE", ", branch text NOT NULL"),
       "column branch needs a value the program does not give"},
      {"an id the program would have to give", table(accounts, "PRIMARY KEY", "real", " UNIQUE", ""),
       "column id needs a value the program does not give"},
      {"more columns that fill themselves in",
       table(accounts, identity, "real", " UNIQUE", ", since timestamptz NOT NULL DEFAULT now()"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = PgServer::shared().fresh_database();
    run_sql(db, c.sql);
    RunResult r = run_with(dir, db, {}, register_keys("ann", "a") + login_keys("ann", "a") + kExitLoggedIn);
    if (c.wrong == nullptr) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(kLoginOk), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err,
              std::string("zandorik: the table zandorik_accounts is not one the program can use (") + c.wrong + ")\n");
    EXPECT_FALSE(dir.exists("users.txt"));
  }
}

// A name typed longer than a field is cut at its last byte, which may fall
// in the middle of a character: a UTF8 database keeps the whole characters
// before it, and the same name typed again finds that account.
TEST(Database, AUtf8DatabaseKeepsTheWholeCharactersOfANameCutShort) {
  auto times = [](int n, const std::string& text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  const struct {
    const char* what;
    std::string typed, kept;
  } cases[] = {
      {"two bytes, cut after one", times(50, e), times(49, e)},
      {"three bytes, cut after one", "ab" + times(33, euro), "ab" + times(32, euro)},
      {"three bytes, cut after two", "a" + times(33, euro), "a" + times(32, euro)},
      {"three bytes, cut between two", times(34, euro), times(33, euro)},
      {"four bytes, cut after three", times(25, smile), times(24, smile)},
      {"four bytes, cut after two", "a" + times(25, smile), "a" + times(24, smile)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = utf8_database();
    RunResult r = run_with(dir, db, {}, register_keys(c.typed, "p") + login_keys(c.typed, "p") + kExitLoggedIn);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(kLoginOk), std::string::npos) << r.out;
    EXPECT_EQ(run_sql(db, "SELECT encode(convert_to(name, 'UTF8'), 'hex') FROM zandorik_accounts"),
              run_sql(db, "SELECT encode('" + c.kept + "'::bytea, 'hex')"));
  }

  // A name that is not UTF-8 at all is refused at once, with no password
  // asked for.
  const std::string db = utf8_database();
  RunResult r = run_with(dir, db, {},
                         register_keys("b\xE9"
                                       "b",
                                       "p") +
                             "4\n\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("Enter Username or Email\nA user name must be UTF-8 text here\n" + kMainMenu), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM zandorik_accounts"), "0");
}

// An empty setting is no setting: the accounts stay in the users file.
TEST(Database, AnEmptySettingKeepsTheUsersFile) {
  TempDir dir;
  RunResult r = run_with(dir, "", {}, register_keys("ann", "a") + "4\n\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("users.txt").rfind("ann $argon2id$", 0), 0u) << dir.read("users.txt");
}

// A unique name the server cannot check at once (a deferrable constraint)
// cannot decide a registration: every one would be refused, so the table is
// refused at start-up, as any other shape the program cannot use.
TEST(Database, ADeferrableUniqueNameIsRefusedAtStartUp) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  run_sql(db,
          "CREATE TABLE zandorik_accounts (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
          " name text NOT NULL UNIQUE DEFERRABLE, password text NOT NULL, place text NOT NULL,"
          " price real NOT NULL, count integer NOT NULL)");
  RunResult r = run_with(dir, db, {}, register_keys("ann", "a") + login_keys("ann", "a") + kExitLoggedIn);
  EXPECT_EQ(r.exit_status, 1) << r.out;
  EXPECT_EQ(r.out, kBanner);
  const std::string said = "zandorik: the table zandorik_accounts is not one the program can use (";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

// A password typed into a URI with a character that ends its part ("/")
// is read by libpq as a port, and its message quotes it: no part of the
// password may reach standard error, whichever way the string went wrong.
TEST(Database, APasswordMisreadAsAPortIsNotShown) {
  const struct {
    const char* conninfo;
    const char* secret;  // a part of its password
  } cases[] = {
      {"postgresql://clerk:Secret99/x@127.0.0.1:1/zk", "Secret99"},
      {"postgresql://clerk:Hidden42/@127.0.0.1:1/zk", "Hidden42"},
      // An "@" in it ends the user part at the first: the rest is read as
      // the host's start.
      {"postgresql://clerk:Hidden42@work@127.0.0.1:1/zk", "work@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    TempDir dir;
    RunResult r = run_with(dir, c.conninfo, {"--report"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zandorik: cannot connect to the accounts database (", 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
  }
}

TEST(CommandLine, OptionsAndTheirMistakes) {
  const std::string usage = "Usage: zandorik ";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "zandorik " ZANDORIK_VERSION "\n", ""},
      // Which word is wrong comes first, as getopt_long says it, then the usage.
      {{"--bogus"}, 2, "", "zandorik: unrecognized option '--bogus'\n" + usage},
      {{"--help", "more"}, 2, "", "zandorik: unexpected argument 'more'\n" + usage},
      {{"--import"}, 2, "", "zandorik: option '--import' requires an argument\n" + usage},
      {{"--export", "a", "b"}, 2, "", "zandorik: unexpected argument 'b'\n" + usage},
      {{"-"}, 2, "", "zandorik: unexpected argument '-'\n" + usage},
      {{"-x"}, 2, "", "zandorik: invalid option -- 'x'\n" + usage},
      {{"--report", "--import", "a"},
       2,
       "",
       "zandorik: one command at a time, not both --report and --import\n" + usage},
      {{"--csv"}, 2, "", "zandorik: --csv goes with --report or --history only\n" + usage},
      {{"--csv", "--export", "a"}, 2, "", "zandorik: --csv goes with --report or --history only\n" + usage},
      {{"--reset-password"}, 2, "", "zandorik: option '--reset-password' requires an argument\n" + usage},
      {{"--import", "old.txt"}, 2, "", "zandorik: --import needs ZANDORIK_DATABASE"},
      {{"--export", "out.txt"}, 2, "", "zandorik: --export needs ZANDORIK_DATABASE"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c.arguments) what += a + " ";
    SCOPED_TRACE(what);
    TempDir dir;
    RunOptions options;
    options.arguments = c.arguments;
    RunResult r = run_program(dir.path(), "1\nann\na\n4\n\n", options);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // None of them starts the program itself.
    EXPECT_FALSE(dir.exists("users.txt"));
  }
}

}  // namespace
