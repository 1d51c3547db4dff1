// A server that stops, freezes, refuses, loses a commit's answer or will not
// speak TLS: the program says so in one line and changes nothing it did not
// say it changed.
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

struct Outage {
  const char* what;
  std::string booking;  // ann's before the session
  std::string before;   // typed once logged in, while the server runs
  std::string waits;    // shown when the server goes
  std::string during;   // typed while the server is stopped
  std::string screen;   // shown for it, up to the next menu
};

// The server stops in the middle of a session: the command that needed it
// says so and changes nothing; once the server is back, the same session
// goes on and books.
TEST(Database, AServerStoppedMidSession) {
  const std::string kSorry = kUnreachable + kAfterEntry + kClientMenu;
  const Outage cases[] = {
      {"a booking confirmed as the server went", kFree, "1\nBB\n1\n", kCountPrompt, "2\n", kSorry},
      {"a cancellation", "BB 5000.000000 2", "", "Exit - 8\n", "4\n", kSorry},
      {"a status", "BB 5000.000000 2", "", "Exit - 8\n", "2\n", kSorry},
      {"a password change", kFree, "5\n", "Enter your current password to continue:\n", "a\n", kSorry},
      {"a ticket printed", "BB 5000.000000 2", "", "Exit - 8\n", "3\n", kSorry},
  };
  PgServer& server = PgServer::shared();
  for (const Outage& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string ann = "ann " + token_for("a") + " " + c.booking + "\n";
    const std::string db = database_of(dir, ann);
    ASSERT_NE(db, "");

    Session session(dir.path(), with_database(db));
    session.type(login_keys("ann", "a") + "\n" + c.before);
    ASSERT_TRUE(session.wait_for(c.waits)) << session.out();
    server.stop();
    session.type(c.during);
    bool shown = session.wait_for(c.screen);
    server.start();
    ASSERT_TRUE(shown) << session.out();

    // Back: the same session books, once what it holds is cancelled.
    const std::string cancel = c.booking == kFree ? "" : "4\n";
    session.type(cancel + "1\nBB\n1\n3\n");
    ASSERT_TRUE(session.wait_for(kAfterBooking)) << session.out();
    session.type(kExitLoggedIn);
    RunResult r = session.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zandorik: the accounts database cannot be reached (", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Bookings Done!!"), r.out.rfind("Bookings Done!!")) << "booked twice";
    EXPECT_EQ(r.out.find("refund"), r.out.rfind("refund")) << "refunded twice";
    EXPECT_FALSE(dir.exists("ann_ticket.txt"));

    RunResult exported = run_with(dir, db, {"--export", dir.file("out.txt")});
    EXPECT_EQ(dir.read("out.txt"), "ann " + token_for("a") + " BB 5000.000000 3\n");
  }
}

struct Refusal {
  const char* what;
  const char* sqlstate;  // what the server answers a try of the booking with
  const char* when;      // on which tries, by their number n
  bool booked;
  int tries;
  const char* said;         // on standard error, in one line, when not booked
  const std::string* told;  // the client's line then
};

// A server that asks its clients to try again, as distributed engines that
// speak PostgreSQL's protocol do: a trigger refuses the booking's statement,
// counting every try in a sequence, which no rollback takes back.
TEST(Database, TransientRefusalsAreTriedAgainOthersAreNot) {
  const Refusal cases[] = {
      {"a serialization failure at the first try", "40001", "n = 1", true, 2, "", nullptr},
      {"a deadlock at the first try", "40P01", "n = 1", true, 2, "", nullptr},
      {"serialization failures at every try", "40001", "true", false, 4, "cannot be reached (", &kUnreachable},
      // Reached, and refused: trying again, or saying it cannot be reached,
      // would both be wrong.
      {"an error that is not passing", "23514", "true", false, 1, "refused the request (", &kNotStored},
      // The codes of a prepared statement gone, or of one planned before the
      // table changed, from a trigger: the statement by name may have met
      // them, but the same again by its text is the server's refusal.
      {"a missing prepared statement's code at every try", "26000", "true", false, 2, "refused the request (",
       &kNotStored},
      {"a stale plan's code at every try", "0A000", "true", false, 2, "refused the request (", &kNotStored},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = database_with_ann(dir);
    ASSERT_NE(db, "");
    run_sql(db, std::string("CREATE SEQUENCE tries;"
                            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$"
                            " DECLARE n bigint := nextval('tries'); BEGIN IF ") +
                    c.when + " THEN RAISE EXCEPTION 'not now' USING ERRCODE = '" + c.sqlstate +
                    "'; END IF; RETURN NEW; END $$;"
                    "CREATE TRIGGER refusing BEFORE UPDATE ON zandorik_accounts"
                    " FOR EACH ROW EXECUTE FUNCTION refuse()");

    Session session(dir.path(), with_database(db));
    session.type(login_keys("ann", "a") + "\n1\nBB\n1\n3\n");
    const std::string screen = c.booked ? kAfterBooking : kCountPrompt + *c.told + kAfterEntry + kClientMenu;
    EXPECT_TRUE(session.wait_for(screen)) << session.out();
    session.type((c.booked ? "\n" : "") + kExitLoggedIn);
    RunResult r = session.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.find(kDone) != std::string::npos, c.booked) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.booked ? 0 : 1) << r.err;
    const std::string said = c.booked ? "" : std::string("zandorik: the accounts database ") + c.said;
    EXPECT_EQ(r.err.substr(0, said.size()), said);
    EXPECT_EQ(run_sql(db, "SELECT last_value FROM tries"), std::to_string(c.tries));
    EXPECT_EQ(run_sql(db, "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = 'ann'"),
              c.booked ? "BB 3" : "N/A 0");
  }
}

// A server that hangs, with the booking sent to it: the client hears within
// seconds that nothing was changed, and that stays true when the server
// wakes up and reads what was sent.
TEST(Database, AFrozenServerIsGivenUpOnAndChangesNothing) {
  PgServer& server = PgServer::shared();
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  RunOptions options = with_database(db);
  options.timeout_seconds = 60;
  Session session(dir.path(), options);
  session.type(login_keys("ann", "a") + "\n1\nBB\n1\n");
  ASSERT_TRUE(session.wait_for(kCountPrompt)) << session.out();
  server.pause();
  session.type("2\n");
  // The wait gives up, failing, long before a program left waiting on the
  // server would be told anything.
  const bool told = session.wait_for(kUnreachable + kAfterEntry + kClientMenu);
  server.resume();
  ASSERT_TRUE(told) << session.out();

  // Awake, the server has read the booking sent before the program gave up
  // on it; the session books anew, so that booking must not stand.
  session.type("1\nBB\n1\n3\n");
  EXPECT_TRUE(session.wait_for(kAfterBooking)) << session.out();
  session.type("\n" + kExitLoggedIn);
  RunResult r = session.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "zandorik: the accounts database cannot be reached (no answer within 10 s)\n");
  EXPECT_EQ(run_sql(db, "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = 'ann'"), "BB 3");
}

// A change whose commit was made but whose answer was lost, cut off or
// never sent, is asked after on a new connection: the client is told it
// was done, and it is there once. When nothing can be asked, the client is
// told to look rather than that nothing changed; and so when the server
// reports the transaction made but the account does not hold the change, as
// a server that gave the lost transaction's id to other work does.
TEST(Database, TheTruthAfterALostCommitAnswer) {
  struct Case {
    std::string what;
    std::string booking;  // ann's before
    std::string keys;
    std::string shown;  // on standard output, once
    std::string sql;    // what is stored once the change is made
    std::string stored;
    Act act;
    bool later_held = false;
    bool falsely_made = false;  // rolled back, and then reported committed
  };
  const std::string book = login_keys("ann", "a") + "\n1\nBB\n1\n3\n\n" + kExitLoggedIn;
  const std::string cancel = login_keys("ann", "a") + "\n4\n\n" + kExitLoggedIn;
  const std::string refund =
      "Your ticket has been successfully cancelled\nA refund of P 10000.000000 for Tour Code BB for 2 tickets";
  const std::string password =
      login_keys("ann", "a") + "\n5\na\nnew\n\n6\n\n" + login_keys("ann", "new") + kExitLoggedIn;
  const std::string ann_new =
      "SELECT count(*) FROM zandorik_accounts WHERE name = 'ann' AND password <> '" + token_for("a") + "'";
  std::vector<Case> cases;
  for (Act act : {Act::kCut, Act::kHold}) {
    const std::string how = act == Act::kCut ? " cut off" : " never sent";
    cases.push_back({"a booking" + how, kFree, book, kDone, kAnnsBooking, "BB 3", act});
    cases.push_back({"a cancellation" + how, kAnnBooked, cancel, refund, kAnnsBooking, "N/A 0", act});
    cases.push_back({"a registration" + how, kFree, register_keys("bob", "b") + login_keys("bob", "b") + "8\n\n",
                     kLoginOk, "SELECT count(*) FROM zandorik_accounts WHERE name = 'bob'", "1", act});
    cases.push_back({"a password change" + how, kFree, password, "successfully logged out", ann_new, "1", act});
  }
  cases.push_back(
      {"a booking that cannot be asked after", kFree, book, kUnconfirmed, kAnnsBooking, "BB 3", Act::kHold, true});
  cases.push_back({"a booking reported made that is not there", kFree, book, kUnconfirmed, kAnnsBooking, "N/A 0",
                   Act::kPass, false, true});
  cases.push_back({"a cancellation reported made that is not there", kAnnBooked, cancel, kUnconfirmed, kAnnsBooking,
                   "BB 2", Act::kPass, false, true});
  cases.push_back({"a registration reported made that is not there", kFree, register_keys("bob", "b") + "4\n",
                   kUnconfirmed, "SELECT count(*) FROM zandorik_accounts WHERE name = 'bob'", "0", Act::kPass, false,
                   true});
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> databases;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    databases.push_back(database_of(*dirs.back(), "ann " + token_for("a") + " " + c.booking + "\n"));
    ASSERT_NE(databases.back(), "");
  }
  at_once(cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const FalseCommit trick = commit_lost_and_reported_made();
    Proxy proxy(c.falsely_made ? trick.rule : at_first_commit(c.act, c.later_held), false,
                c.falsely_made ? trick.rewrite : nullptr);
    RunOptions options = with_database(databases[i] + " " + proxy.host());
    // Each waits out the program's bound once or twice, and hashes a
    // password or three, all nine at once: on a loaded machine that is
    // slow, and only a program stuck for good is given up on.
    options.timeout_seconds = 240;
    RunResult r = run_program(dirs[i]->path(), c.keys, options);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_GE(proxy.acted(), 1);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.shown), r.out.rfind(c.shown)) << r.out;
    if (c.later_held) {
      EXPECT_EQ(
          r.err.rfind("zandorik: the accounts database did not confirm the change (no answer within 10 s; then ", 0),
          0u)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else if (c.falsely_made) {
      EXPECT_EQ(r.err.rfind("zandorik: the accounts database did not confirm the change (", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("; then the account does not hold the change)\n"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out.find(kDone), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("successfully cancelled"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("You haven't booked"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("already exists"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("You must cancel"), std::string::npos) << r.out;
    }
    EXPECT_EQ(run_sql(databases[i], c.sql), c.stored);
  });
}

// Where the program speaks to the server itself, the dialogue's statements
// are prepared once a connection and then sent by name, so that a change
// costs the server no planning; nothing the server refuses comes of it, even
// once the connection was lost and made anew.
TEST(Database, TheDialoguesStatementsArePreparedOnceAConnection) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db, "ALTER DATABASE " + run_sql(db, "SELECT current_database()") + " SET log_statement = 'all'");
  const std::string log = PgServer::shared().dir() + "/server.log";
  const std::size_t before = TempDir::slurp(log).size();
  Session session(dir.path(), with_database(db));
  session.type(login_keys("ann", "a") + "\n");
  for (int i = 0; i < 3; ++i) {
    session.type("1\nBB\n1\n3\n\n4\n\n");
    ASSERT_TRUE(session.wait_for("successfully cancelled")) << session.out();
    ASSERT_TRUE(session.wait_for(kClientMenu)) << session.out();
    if (i == 0) {
      run_sql(db,
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
              " WHERE datname = current_database() AND application_name = 'zandorik'");
    }
  }
  session.type(kExitLoggedIn);
  RunResult r = session.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  int by_name = 0, by_text = 0, refused = 0;
  for (const std::string& line : lines_of(TempDir::slurp(log).substr(before))) {
    if (line.find("execute zandorik_") != std::string::npos && line.find("booked AS") != std::string::npos) ++by_name;
    if (line.find("execute <unnamed>: WITH") != std::string::npos) ++by_text;
    if (line.find("ERROR:") != std::string::npos) ++refused;
  }
  EXPECT_EQ(by_name, 3);
  EXPECT_EQ(by_text, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(run_sql(db, kAnnsBooking), "N/A 0");
}

// A program cut off in the middle of a change, from a server that does not
// notice: the server holds the account's row for a transaction no one will
// end. The program's own retry, and every other terminal, must get the
// account back within the bound, not when the server's TCP gives up.
TEST(Database, ALostClientNeverLocksAnAccount) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  // The whole change is sent with its transaction's start; once the
  // server answers the start, it holds the row.
  Proxy proxy(
      [](const ServerMessage& m) { return m.connection == 0 && m.is('C', "BEGIN") ? Act::kStrand : Act::kPass; });
  RunOptions options = with_database(db + " " + proxy.host());
  RunResult r = run_program(dir.path(), login_keys("ann", "a") + "\n1\nBB\n1\n3\n\n" + kExitLoggedIn, options);
  EXPECT_EQ(proxy.acted(), 1);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(kAfterBooking), std::string::npos) << r.out;
  EXPECT_EQ(run_sql(db, kAnnsBooking), "BB 3");
  // Nothing of the program's is left holding the row.
  EXPECT_EQ(run_sql(db,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND state LIKE 'idle in transaction%'"),
            "0");
}

// Every round trip is bounded: a server that takes the connection and then
// never answers ends a start-up and each option with one line and status 1,
// and a commit whose answer never comes is asked after.
TEST(Database, EveryWaitIsBounded) {
  auto hold_from = [](int ready) {
    return [ready](const ServerMessage& m) { return m.readies >= ready ? Act::kHold : Act::kPass; };
  };
  auto hold_at = [](char type, const char* start) {
    return [type, start](const ServerMessage& m) {
      return m.connection == 0 && m.is(type, start) ? Act::kHold : Act::kPass;
    };
  };
  const std::string import_file = "cy " + token_for("c") + " " + kFree + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    Rule rule;
    int status;
    std::string out;
    std::string err;  // its start, in one line; the import's file stands for @
    const char* cys;  // how many accounts named cy are there then
  };
  const std::string not_imported = "zandorik: could not import @ (no answer within 10 s); nothing was imported";
  const Case cases[] = {
      {"start-up, the table's check",
       {},
       hold_from(1),
       1,
       kBanner,
       "zandorik: cannot read the accounts table (no answer within 10 s)",
       "0"},
      {"--import, the table's check",
       {"--import", "@"},
       hold_from(1),
       1,
       "",
       "zandorik: cannot read the accounts table (no answer within 10 s)",
       "0"},
      {"--import, its transaction's start", {"--import", "@"}, hold_from(2), 1, "", not_imported, "0"},
      {"--import, its temporary table", {"--import", "@"}, hold_at('C', "CREATE TABLE"), 1, "", not_imported, "0"},
      {"--import, the start of its rows", {"--import", "@"}, hold_at('G', ""), 1, "", not_imported, "0"},
      {"--import, the end of its rows", {"--import", "@"}, hold_at('C', "COPY"), 1, "", not_imported, "0"},
      {"--import, its insert",
       {"--import", "@"},
       [](const ServerMessage& m) {
         return m.connection == 0 && answers_the_import_insert(m) ? Act::kHold : Act::kPass;
       },
       1,
       "",
       not_imported,
       "0"},
      {"--import, its commit",
       {"--import", "@"},
       at_first_commit(Act::kHold),
       0,
       "1 account added, 0 names were already there\n",
       "",
       "1"},
      {"--import, its commit, and nothing after",
       {"--import", "@"},
       at_first_commit(Act::kHold, true),
       1,
       "",
       "zandorik: could not learn whether @ was imported (no answer within 10 s; then ",
       "1"},
      {"--export",
       {"--export", "@"},
       hold_from(2),
       1,
       "",
       "zandorik: could not export to @ (no answer within 10 s)",
       "0"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> databases;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    databases.push_back(database_with_ann(*dirs.back()));
    ASSERT_NE(databases.back(), "");
    dirs.back()->write("more.txt", import_file);
  }
  at_once(std::size(cases), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string file =
        dirs[i]->file(c.arguments.empty() || c.arguments[0] == "--import" ? "more.txt" : "out.txt");
    auto at_file = [&](std::string text) {
      const std::size_t at = text.find('@');
      return at == std::string::npos ? text : text.replace(at, 1, file);
    };
    Proxy proxy(c.rule);
    RunOptions options = with_database(databases[i] + " " + proxy.host());
    for (const std::string& a : c.arguments) options.arguments.push_back(at_file(a));
    options.timeout_seconds = 60;
    RunResult r = run_program(dirs[i]->path(), register_keys("dee", "d") + "4\n\n", options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_GE(proxy.acted(), 1);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    const std::string err = at_file(c.err);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << r.err;
    EXPECT_FALSE(dirs[i]->exists("out.txt"));
    EXPECT_FALSE(dirs[i]->exists("users.txt"));
    EXPECT_EQ(run_sql(databases[i], "SELECT count(*) FROM zandorik_accounts WHERE name = 'cy'"), c.cys);
    EXPECT_EQ(run_sql(databases[i], "SELECT count(*) FROM zandorik_accounts WHERE name = 'dee'"), "0");
  });
}

// A server that is reached and refuses a change: the client hears that it
// cannot be done, not that the accounts cannot be reached, and the server's
// reason goes to standard error.
TEST(Database, AChangeTheServerRefusesIsToldAsARefusal) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts, zandorik_login_failures TO reader;"
          "GRANT INSERT ON zandorik_history TO reader");
  RunResult r =
      run_with(dir, db + " user=reader", {}, login_keys("ann", "a") + "\n1\nBB\n1\n3\n\n2\n\n" + kExitLoggedIn);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find(kCountPrompt + kNotStored + kAfterEntry + kClientMenu), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kUnreachable), std::string::npos);
  EXPECT_NE(r.out.find("You do not have a ticket booked yet\n"), std::string::npos) << "no booking shows";
  EXPECT_EQ(r.err,
            "zandorik: the accounts database refused the request (ERROR: permission denied for table "
            "zandorik_accounts)\n");
  EXPECT_EQ(run_sql(db, kAnnsBooking), "N/A 0");
}

TEST(Database, RegistrationAndLoginWhileTheServerIsDown) {
  PgServer& server = PgServer::shared();
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  Session session(dir.path(), with_database(db));
  ASSERT_TRUE(session.wait_for("Enter:"));
  server.stop();
  session.type("1\nbob\n");
  bool refused = session.wait_for("Enter Username or Email\n" + kUnreachable + kMainMenu);
  session.type(login_keys("ann", "a"));
  bool no_login = session.wait_for(kLoginPrompts + kUnreachable + kMainMenu);
  server.start();
  EXPECT_TRUE(refused) << session.out();
  EXPECT_TRUE(no_login) << session.out();
  session.type(register_keys("bob", "b") + login_keys("bob", "b"));
  EXPECT_TRUE(session.wait_for(kRegisterPrompts + kMainMenu + kLoginPrompts + kLoginOk)) << session.out();
  session.type(kExitLoggedIn);
  RunResult r = session.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST(Database, NoServerAtStartUpEndsAtOnceWithOneLine) {
  TempDir dir;
  Proxy silent(hold_all);
  ASSERT_NE(silent.host(), "");
  const struct {
    const char* what;
    std::string conninfo;
  } cases[] = {
      {"no server there", "host=" + dir.file("nowhere") + " dbname=accounts"},
      {"a server that never answers", silent.host() + " dbname=accounts"},
      {"a malformed setting", "this is = not a connection string"},
      // What libpq cannot read it quotes, and here that is the password.
      {"a password that is not well encoded", "postgresql://zk:se%zzcret@/accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options = with_database(c.conninfo);
    options.timeout_seconds = 30;
    RunResult r = run_program(dir.path(), register_keys("ann", "a") + "4\n\n", options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err.rfind("zandorik: cannot connect to the accounts database (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("se%zzcret"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("users.txt"));
  }
}

// A server whose word at start-up is not for the program's clients: what
// it says as it starts a session, and its ending the session then, as an
// administrator's pg_terminate_backend does, come out as the program's one
// line, never as libpq's bare text; one that stops answering half-way is
// given up within the connect timeout.
TEST(Database, WhatAServerSaysAsItStartsComesOutAsTheProgramsOneLine) {
  // A notice's or an error's fields, each ended by a zero byte, as is the
  // list.
  const auto fields = [](std::initializer_list<std::string> each) {
    std::string body;
    for (const std::string& field : each) body += field + '\0';
    return body + '\0';
  };
  const std::string ok = wire_message('R', std::string(4, '\0'));
  const std::string warning = wire_message('N', fields({"SWARNING", "VWARNING", "C01000", "Mthe server says hello"}));
  const std::string ended = wire_message(
      'E', fields({"SFATAL", "VFATAL", "C57P01", "Mterminating connection due to administrator command"}));
  const std::string ready = wire_message('K', std::string("\0\0\0\1\0\0\0\2", 8)) + wire_message('Z', "I");
  const struct {
    const char* what;
    std::string said;  // all at once, right after the start-up message
    bool closes;       // or it waits for the program to go
    const char* line;  // in the program's line
  } cases[] = {
      {"ended right after it is ready", ok + ready + ended, true, "server closed the connection unexpectedly"},
      {"a warning, then ended", ok + warning + ended, true, "FATAL: terminating connection due to administrator"},
      {"a warning, then silence", ok + warning, false, "timeout expired"},
      {"silence from the first", "", false, "timeout expired"},
  };
  at_once(std::size(cases), [&](std::size_t i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    WireListener server(false, 16);
    ASSERT_TRUE(server.start([&](int client, int) {
      std::string packet;
      char chunk[4096];
      ssize_t got = 1;
      // Requests for encryption are refused, as a server without it does.
      while (got > 0) {
        while (got > 0 && (packet.size() < 8 || packet.size() < be32(packet, 0))) {
          got = read(client, chunk, sizeof chunk);
          if (got > 0) packet.append(chunk, static_cast<std::size_t>(got));
        }
        if (got <= 0) break;
        const uint32_t code = be32(packet, 4);
        packet.erase(0, be32(packet, 0));
        if (code == 196608) break;
        got = write(client, "N", 1);
      }
      if (got > 0 && write(client, c.said.data(), c.said.size()) == static_cast<ssize_t>(c.said.size()) && !c.closes) {
        while (read(client, chunk, sizeof chunk) > 0) {}
      }
      close(client);
    }));
    TempDir dir;
    RunResult r = run_with(dir, server.host() + " dbname=accounts user=zk", {}, "4\n\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("zandorik: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  });
}

// A first host that takes the connection and closes it, or will not speak
// TLS, leaves the rest of the list to be tried: a later host that is a
// healthy primary serves the program, whichever host answers.
TEST(Database, AHostThatFailsLeavesTheRestOfTheListToBeTried) {
  WireListener closing(false, 16);
  ASSERT_TRUE(closing.start([](int client, int) { close(client); }));
  // The tests' server offers no TLS, and over the network the program asks
  // for it.
  Proxy clear_only([](const ServerMessage&) { return Act::kPass; }, true);
  ASSERT_NE(clear_only.host(), "");
  PgServer& server = PgServer::shared();
  const std::string port = std::to_string(server.port());
  const struct {
    const char* what;
    std::string hosts;
  } cases[] = {
      {"one that accepts and closes", "host=" + closing.host().substr(5) + "," + server.dir() + " port=5432," + port},
      {"one without TLS", "host=127.0.0.1," + server.dir() +
                              " port=" + clear_only.host().substr(clear_only.host().rfind('=') + 1) + "," + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = database_with_ann(dir);
    ASSERT_NE(db, "");
    RunResult r = run_with(dir, db + " " + c.hosts, {}, login_keys("ann", "a") + "\n1\nBB\n1\n3\n\n" + kExitLoggedIn);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(kDone), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_sql(db, kAnnsBooking), "BB 3");
  }
}

TEST(Database, AServerOverTheNetworkMustOfferTlsUnlessToldOtherwise) {
  const struct {
    const char* what;
    std::string setting;
    const char* pgsslmode;  // nullptr: not set
    bool in_the_clear;
  } cases[] = {
      {"nothing said", "", nullptr, false},
      {"the connection string allows it", " sslmode=disable", nullptr, true},
      {"PGSSLMODE allows it", "", "disable", true},
      {"the connection string wins over PGSSLMODE", " sslmode=require", "disable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tests' server offers no TLS, as a careless one across the network
    // would: it answers every request for it with "no".
    Proxy server([](const ServerMessage&) { return Act::kPass; }, true);
    ASSERT_NE(server.host(), "");
    TempDir dir;
    const std::string conninfo = PgServer::shared().fresh_database() + " " + server.host() + c.setting;
    RunOptions options = with_database(conninfo);
    if (c.pgsslmode != nullptr) options.environment.push_back(std::string("PGSSLMODE=") + c.pgsslmode);
    RunResult r = run_program(dir.path(), "4\n\n", options);
    EXPECT_EQ(r.exit_status, c.in_the_clear ? 0 : 1) << r.err;
    EXPECT_EQ(server.saw_startup(), c.in_the_clear) << r.err;
    EXPECT_EQ(r.err.find("SSL") != std::string::npos, !c.in_the_clear) << r.err;
  }
}

}  // namespace
