#include "cluster.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "accounts/password.h"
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
  run_sql(primary.conninfo("postgres"), "CREATE DATABASE accounts");
  const std::string token = hash_password(kClerkPassword);
  std::string users;
  for (int i = 0; i < clerks; ++i) users += clerk_name(i) + " " + token + " N/A 0.000000 0\n";
  dir.write("clerks.txt", users);
  RunOptions options = on_conninfo(primary.tcp_conninfo("accounts"));
  options.arguments = {"--import", dir.file("clerks.txt")};
  RunResult imported = run_program(dir.path(), "", options);
  if (imported.exit_status != 0) throw std::runtime_error("the clerks' accounts were not imported: " + imported.err);
  return primary;
}

}  // namespace

Cluster::Cluster(const TempDir& dir, int clerks, bool synchronous)
    : primary(on_tcp()), standby(standby_of(seeded(primary, dir, clerks))) {
  const std::string admin = primary.conninfo("postgres");
  if (!wait_until(admin, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'", "1", 30))
    throw std::runtime_error("the standby does not stream");
  if (!synchronous) return;
  run_sql(admin, "ALTER SYSTEM SET synchronous_standby_names = '*'");
  run_sql(admin, "SELECT pg_reload_conf()");
  if (!wait_until(admin, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'", "1", 30))
    throw std::runtime_error("the standby did not become synchronous");
}

std::string clerk_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "clerk%02d", i);
  return name;
}

std::string two_hosts(const PgServer& first, const PgServer& second, const std::string& more) {
  return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.port()) + "," + std::to_string(second.port()) +
         " user=zandorik dbname=accounts sslmode=disable" + more;
}

RunOptions on_conninfo(const std::string& conninfo) {
  RunOptions options;
  options.in_child = [conninfo] { setenv("ZANDORIK_DATABASE", conninfo.c_str(), 1); };
  return options;
}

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
