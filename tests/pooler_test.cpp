// The accounts behind pgbouncer pooling in transaction mode: many programs
// share a few server connections, each transaction on whichever is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "clerk.h"
#include "cluster.h"
#include "crew.h"
#include "pg_bouncer.h"
#include "pg_server.h"
#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

namespace {

using Clock = std::chrono::steady_clock;

// A database of its own on server, holding the clerks' accounts and their
// history, imported through bouncer unless it is null; its name.
std::string accounts_on(PgServer& server, const TempDir& dir, int clerks, const PgBouncer* bouncer) {
  if (bouncer == nullptr) return clerks_database(server, dir, clerks);
  return clerks_database(server, dir, clerks, [bouncer](const std::string& name) { return bouncer->conninfo(name); });
}

// Eight programs at once through two server connections: every change is
// told done and made once, and registering, --import and --export work
// through the pooler too.
TEST(Pooler, EightProgramsAtOnceThroughPgbouncer) {
  PgServer& server = PgServer::shared();
  PgBouncer bouncer(server, 2);
  TempDir dir;
  const std::string log = server.dir() + "/server.log";
  const std::size_t logged_before = TempDir::slurp(log).size();
  const std::string db = accounts_on(server, dir, 8, &bouncer);
  const std::string conninfo = bouncer.conninfo(db);

  Crew crew(dir, std::vector<std::string>(8, conninfo), 40);
  crew.begin();
  crew.end();
  expect_every_change_done(crew, 40, server.conninfo(db));
  // A pooler hands each transaction to any of its sessions: a statement
  // prepared in one is not in the next, so none may be sent by name.
  EXPECT_EQ(TempDir::slurp(log).find("prepared statement", logged_before), std::string::npos);

  RunOptions options = with_database(conninfo);
  RunResult registered = run_program(
      dir.path(), transcript::register_keys("newcomer", "n") + transcript::login_keys("newcomer", "n") + "\n8\n\n",
      options);
  EXPECT_EQ(registered.err, "");
  EXPECT_NE(registered.out.find("Login successful!"), std::string::npos) << registered.out;
  dir.write("more.txt", "later clear N/A 0.000000 0\n");
  options.arguments = {"--import", dir.file("more.txt")};
  RunResult imported = run_program(dir.path(), "", options);
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_NE(imported.out.find("1 account added, 0 names were already there\n"), std::string::npos) << imported.err;
  options.arguments = {"--export", dir.file("out.txt")};
  RunResult exported = run_program(dir.path(), "", options);
  EXPECT_EQ(exported.out, "10 accounts exported to " + dir.file("out.txt") + "\n") << exported.err;
}

// Changes a second with 32 programs, each on its own account, straight to
// a server that flushes every commit and through pgbouncer in front of the
// same server, side by side.
TEST(Pooler, ThirtyTwoProgramsThroughPgbouncerAgainstDirect) {
  const int kPrograms = 32, kChanges = 100;
  PgServer server(true);
  PgBouncer bouncer(server, 16);
  TempDir dir;
  const struct {
    const char* what;
    bool pooled;
  } ways[] = {{"direct", false}, {"through pgbouncer", true}, {"direct", false}, {"through pgbouncer", true}};
  double best[2] = {0, 0};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string db = accounts_on(server, dir, kPrograms, way.pooled ? &bouncer : nullptr);
    const std::string conninfo = way.pooled ? bouncer.conninfo(db) : server.conninfo(db);
    Crew crew(dir, std::vector<std::string>(kPrograms, conninfo), kChanges);
    const Clock::time_point start = crew.begin();
    crew.end();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long done = 0;
    for (const Crew::Member& m : crew.members) {
      EXPECT_TRUE(m.logged_in);
      EXPECT_EQ(m.result.err, "");
      done += m.done;
    }
    EXPECT_EQ(done, long{kPrograms} * kChanges);
    best[way.pooled] = std::max(best[way.pooled], static_cast<double>(done) / seconds);
  }
  std::printf("%d programs, %d changes each: %.0f changes a second direct, %.0f through pgbouncer (%.2f of direct)\n",
              kPrograms, kChanges, best[0], best[1], best[1] / best[0]);
}

}  // namespace
