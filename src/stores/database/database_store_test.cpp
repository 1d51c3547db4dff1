#include "stores/database/database_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "accounts/password.h"
#include "fixtures.h"
#include "store_checks.h"
#include "pg_server.h"

namespace {

const char kRows[] =
    "SELECT string_agg(name || ' ' || password || ' ' || place || ' ' || count, ',' ORDER BY id) "
    "FROM zandorik_accounts";

userprofile account(const std::string& name, const std::string& password, const std::string& place, int32_t count) {
  userprofile r;
  r.user_fname = name;
  r.user_password = password;
  r.user_place = place;
  r.ticket_price = count == 0 ? 0 : 3000;
  r.user_numtick = count;
  return r;
}

// A clear password or an older scheme's hash is replaced by its token in one
// statement that checks the row still holds that password, so a change made
// meanwhile on another machine stands.
TEST(DatabaseClearPassword, ReplacedOnlyWhereItIsStillThere) {
  const std::string token = hash_password("hunter2");
  const std::string other = hash_password("other");
  for (const std::string& old : {std::string("hunter2"), older_hash("$2b$", "hunter2")}) {
    const struct {
      const char* what;
      std::string meanwhile;  // SQL run between the look-up and the replacement
      std::string old;        // the password the replacement is checked against
      Change result;
      std::string rows_after;
    } cases[] = {
        {"still there", "", old, Change::kDone, "ann " + token + " AA 2,bob " + other + " N/A 0"},
        {"changed meanwhile elsewhere", "UPDATE zandorik_accounts SET password = '" + other + "' WHERE name = 'ann'",
         old, Change::kRefused, "ann " + other + " AA 2,bob " + other + " N/A 0"},
        {"changed meanwhile to another clear one",
         "UPDATE zandorik_accounts SET password = 'hunter3' WHERE name = 'ann'", old, Change::kRefused,
         "ann hunter3 AA 2,bob " + other + " N/A 0"},
        {"the account is gone", "DELETE FROM zandorik_accounts WHERE name = 'ann'", old, Change::kRefused,
         "bob " + other + " N/A 0"},
        // The database ends a text at a NUL byte: cut there, this password
        // would match the stored one.
        {"a password with a NUL byte", "", old + std::string("\0x", 2), Change::kRefused,
         "ann " + old + " AA 2,bob " + other + " N/A 0"},
    };
    for (const auto& c : cases) {
      const std::string conninfo = PgServer::shared().fresh_database();
      DatabaseStore store(conninfo);
      ASSERT_TRUE(store.open());
      ASSERT_EQ(store.add(account("ann", old, "AA", 2)), Change::kDone);
      ASSERT_EQ(store.add(account("bob", other, "N/A", 0)), Change::kDone);
      userprofile found;
      ASSERT_EQ(store.find("ann", found), Found::kYes);
      if (!c.meanwhile.empty()) run_sql(conninfo, c.meanwhile);
      EXPECT_EQ(store.replace_by_token("ann", c.old, token), c.result) << old << ": " << c.what;
      EXPECT_EQ(run_sql(conninfo, kRows), c.rows_after) << old << ": " << c.what;
    }
  }
}

// A failed login is counted against the row as it is when the statement
// runs: one more each, and none for an account removed meanwhile, whose
// name a new account may take.
TEST(DatabaseLoginFailures, CountedOnTheFreshestRowAndNotForAnAccountGone) {
  const std::string conninfo = PgServer::shared().fresh_database();
  DatabaseStore store(conninfo), other(conninfo);
  ASSERT_TRUE(store.open());
  ASSERT_TRUE(other.open());
  ASSERT_EQ(store.add(account("ann", kDummyToken, "N/A", 0)), Change::kDone);
  expect_failures_add_up_until_removal(store, other);
  EXPECT_EQ(run_sql(conninfo, "SELECT count(*) FROM zandorik_login_failures"), "0");
  EXPECT_EQ(run_sql(conninfo, "SELECT count(*) FROM zandorik_accounts"), "0");
}

}  // namespace
