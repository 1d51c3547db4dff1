// The accounts database's dialogue statements, which a connection of its
// own to the server keeps prepared: what the server does under them, to the
// table or to the session, must not change what clients are told.
#include <gtest/gtest.h>

#include <string>

#include "cluster.h"
#include "pg_server.h"
#include "runner.h"
#include "session.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kBooked = "Bookings Done!!\n";
const std::string kStatus = "You have booked 3 tickets for a sum total of P 15000.000000 for tour code BB\n";
const std::string kRefund = "Your ticket has been successfully cancelled\nA refund of P 15000.000000 for Tour Code BB";

// A database of its own on the shared server holding clerk00's account.
std::string database_with_clerk(const TempDir& dir) {
  const std::string db = PgServer::shared().fresh_database();
  import_clerks(dir, db, 1);
  return db;
}

// An administrator alters the table while a program is logged in and has
// sent each of its statements once: the program goes on serving the client
// as it did before, and the table keeps what it was told.
TEST(PreparedStatements, ATableAlteredUnderARunningProgram) {
  const struct {
    const char* what;
    const char* sql;
  } cases[] = {
      // The table's shape is still one the program takes at start-up, but
      // a statement planned before may no longer give the same row type.
      {"a column's collation changed", "ALTER TABLE zandorik_accounts ALTER COLUMN place TYPE text COLLATE \"C\""},
      {"the password's collation changed",
       "ALTER TABLE zandorik_accounts ALTER COLUMN password TYPE text COLLATE \"C\""},
      {"a column added", "ALTER TABLE zandorik_accounts ADD COLUMN note text DEFAULT ''"},
      {"a column added and dropped",
       "ALTER TABLE zandorik_accounts ADD COLUMN note text; ALTER TABLE zandorik_accounts DROP COLUMN note"},
  };
  // A lambda, so that a screen that does not come ends its case alone.
  const auto trial = [](const char* sql) {
    TempDir dir;
    const std::string db = database_with_clerk(dir);
    RunOptions options = on_conninfo(db);
    options.timeout_seconds = 20;
    Session session(dir.path(), options);
    session.type(login_keys(clerk_name(0), kClerkPassword) + "\n1\nBB\n1\n3\n\n2\n\n4\n\n");
    ASSERT_TRUE(session.wait_for(kRefund)) << session.out();
    ASSERT_TRUE(session.wait_for(kClientMenu)) << session.out();
    run_sql(db, sql);
    session.type("2\n\n1\nBB\n1\n3\n\n2\n\n4\n\n6\n\n" + login_keys(clerk_name(0), kClerkPassword) + "\n2\n\n");
    for (const std::string& screen : {std::string("You do not have a ticket booked yet\n"), kBooked, kStatus, kRefund,
                                      kLoginOk, std::string("You do not have a ticket booked yet\n")})
      ASSERT_TRUE(session.wait_for(screen)) << session.out() << session.err();
    session.type(kExitLoggedIn);
    RunResult r = session.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
    EXPECT_EQ(account_of(db, clerk_name(0)), "N/A 0");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trial(c.sql);
  }
}

}  // namespace
