#include "cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "accounts/password.h"
#include "clerk.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

PgServerSetup on_tcp() {
  PgServerSetup setup;
  setup.tcp = true;
  return setup;
}

PgServerSetup standby_of(const PgServer& primary) {
  PgServerSetup setup = on_tcp();
  setup.standby_of = &primary;
  return setup;
}

// Makes the database and imports the clerks' accounts through the program.
const PgServer& seeded(const PgServer& primary, const TempDir& dir, int clerks) {
  // Runs within Cluster's initializer list: primary is declared before standby, so it is already
  // constructed, and the accounts are in it before the standby is made.
  run_sql(primary.conninfo("postgres"), "CREATE DATABASE accounts");
  import_clerks(dir, primary.tcp_conninfo("accounts"), clerks);
  return primary;
}

// What an account holds once a clerk that is sure of it is done.
std::string held(int booked) { return booked == 0 ? "N/A 0" : "BB " + std::to_string(booked); }

std::vector<std::string> history_of(const std::string& conninfo, const std::string& name) {
  // With no rows string_agg gives NULL, which coalesce turns into '', so the loop does not run and
  // the list is empty. "BB 3,N/A 0" is cut at 4 and then at its end, 10.
  const std::string rows = run_sql(
      conninfo, "SELECT coalesce(string_agg(held, ',' ORDER BY id), '') FROM history WHERE name = '" + name + "'");
  std::vector<std::string> changes;
  for (std::size_t at = 0; at < rows.size();) {
    std::size_t end = rows.find(',', at);
    if (end == std::string::npos) end = rows.size();
    changes.push_back(rows.substr(at, end - at));
    at = end + 1;
  }
  return changes;
}

}  // namespace

Cluster::Cluster(const TempDir& dir, int clerks, bool synchronous)
    : primary(on_tcp()), standby(standby_of(seeded(primary, dir, clerks))) {
  const std::string admin = primary.conninfo("postgres");
  if (!wait_until(admin, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'", "1", 30))
    throw std::runtime_error("the standby does not stream");
  if (!synchronous) return;
  // Set only once a standby streams: with '*' and no standby attached, commits on the primary
  // would wait for one.
  run_sql(admin, "ALTER SYSTEM SET synchronous_standby_names = '*'");
  run_sql(admin, "SELECT pg_reload_conf()");
  // pg_reload_conf only signals the server, so the setting takes hold a little later. Without this
  // wait a test's first commits might not yet be synchronous.
  if (!wait_until(admin, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'", "1", 30))
    throw std::runtime_error("the standby did not become synchronous");
}

std::string clerk_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "clerk%02d", i);
  return name;
}

std::string two_hosts(const PgServer& first, const PgServer& second, const std::string& more) {
  // libpq pairs hosts with ports by position. The text of more is joined on as it stands, so it
  // must begin with a space.
  return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.port()) + "," + std::to_string(second.port()) +
         " user=zandorik dbname=accounts sslmode=disable" + more;
}

// Asks at least once, even when seconds is 0. The deadline is looked at only between queries, so a
// slow query can overrun it. A runtime_error counts as not yet, so mistaken SQL ends as a timeout.
bool wait_until(const std::string& conninfo, const std::string& sql, const std::string& want, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    try {
      if (run_sql(conninfo, sql) == want) return true;
    } catch (const std::runtime_error&) {
      // Not up yet.
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string clerks_database(PgServer& server, const TempDir& dir, int clerks,
                            const std::function<std::string(const std::string&)>& through) {
  const std::string name = run_sql(server.fresh_database(), "SELECT current_database()");
  import_clerks(dir, through ? through(name) : server.conninfo(name), clerks);
  run_sql(server.conninfo(name), kHistory);
  return name;
}

void import_clerks(const TempDir& dir, const std::string& conninfo, int clerks) {
  const std::string token = hash_password(kClerkPassword);
  std::string users;
  for (int i = 0; i < clerks; ++i) users += clerk_name(i) + " " + token + " N/A 0.000000 0\n";
  dir.write("clerks.txt", users);
  RunOptions options = with_database(conninfo);
  options.arguments = {"--import", dir.file("clerks.txt")};
  RunResult imported = run_program(dir.path(), "", options);
  if (imported.exit_status != 0) throw std::runtime_error("the clerks' accounts were not imported: " + imported.err);
}

std::string account_of(const std::string& conninfo, const std::string& name) {
  return run_sql(conninfo, "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = '" + name + "'");
}

// The log row belongs to the update's own transaction, so a change rolled back leaves none.
// Inserts are not logged, and the text has the same form as held() and account_of() give, so they
// compare as strings.
const char kHistory[] =
    "CREATE TABLE history (id bigserial PRIMARY KEY, name text, held text);"
    "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO history (name, held) VALUES (NEW.name, NEW.place || ' ' || NEW.count); RETURN NEW; END $$;"
    "CREATE TRIGGER noting AFTER UPDATE ON zandorik_accounts FOR EACH ROW EXECUTE FUNCTION note()";

void expect_true_to(const Clerk& clerk, const std::string& name, const std::string& conninfo, Tally& tally) {
  const std::vector<std::string> history = history_of(conninfo, name);
  const int lost_before = tally.lost;
  std::size_t next = 0;
  for (const Clerk::Outcome& o : clerk.outcomes()) {
    EXPECT_NE(o.kind, Clerk::Kind::kOther) << name << " was shown: " << o.text;
    if (o.kind == Clerk::Kind::kContradicted) ++tally.contradicted;
    if (o.kind != Clerk::Kind::kBooked && o.kind != Clerk::Kind::kCancelled) continue;
    if (o.kind == Clerk::Kind::kCancelled && o.expected > 0) {
      EXPECT_EQ(o.count, o.expected) << name << ": the refund is not what was booked";
    }
    const std::string told = held(o.kind == Clerk::Kind::kBooked ? o.count : 0);
    // Changes passed over were made for clients told otherwise.
    std::size_t at = next;
    while (at < history.size() && history[at] != told) ++at;
    if (at == history.size()) {
      ++tally.lost;
      if (tally.count_losses) continue;
      ADD_FAILURE() << name << " was told of a change the server does not have: " << told;
      return;
    }
    tally.extra += static_cast<int>(at - next);
    next = at + 1;
  }
  tally.extra += static_cast<int>(history.size() - next);
  if (!clerk.unsure() && clerk.booked() >= 0 && tally.lost == lost_before) {
    EXPECT_EQ(account_of(conninfo, name), held(clerk.booked())) << name;
  }
}
