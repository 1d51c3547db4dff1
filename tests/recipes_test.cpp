// The README's set-up recipes, run as a newcomer would paste them, against
// servers of the tests' own laid out as Debian's: what differs from site to
// site (names, the commands that restart a server) is put in place of the
// settings at the top of each block; every other line runs as written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pg_bouncer.h"
#include "pg_server.h"
#include "recipe.h"
#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const char kPassword[] = "clerk's secret";

// A home of its own for the clerk, the unprivileged user "nobody", with the
// program in it and on its PATH.
struct ClerkHome {
  ClerkHome() {
    options = as_unprivileged_user(dir);
    struct passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr && chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE();
    const std::string home = dir.path();
    options.environment.push_back("HOME=" + home);
    options.environment.push_back("PATH=" + home + ":/usr/bin:/bin");
    options.program.clear();
  }
  TempDir dir;
  RunOptions options;
};

const char kClerk[] = "nobody";

// A session that registers bob and books for him, then one that finds the
// booking: the accounts are in the database, not in a users file.
void expect_a_working_terminal(const ClerkHome& home, const std::string& terminal, const std::string& before,
                               const std::string& pghost, const std::string& pgport) {
  RunResult booked = run_script(home.dir.path(), terminal,
                                before + register_keys("bob", "b") + login_keys("bob", "b") + "\n1\nBB\n1\n3\n\n8\n\n",
                                pghost, pgport, home.options);
  EXPECT_EQ(booked.exit_status, 0) << booked.err;
  EXPECT_NE(booked.out.find("Bookings Done!!"), std::string::npos) << booked.out << booked.err;
  EXPECT_EQ(booked.err.find("zandorik:"), std::string::npos) << booked.err;
  RunResult found = run_script(home.dir.path(), terminal, before + login_keys("bob", "b") + "\n2\n\n8\n\n", pghost,
                               pgport, home.options);
  EXPECT_NE(found.out.find("You have booked 3 tickets for a sum total of P 15000.000000 for tour code BB"),
            std::string::npos)
      << found.out << found.err;
  EXPECT_FALSE(home.dir.exists("users.txt"));
}

PgServerSetup like_debian(bool tcp) {
  PgServerSetup setup;
  setup.like_debian = true;
  setup.tcp = tcp;
  return setup;
}

class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    // runuser, the postgres system user and peer authentication need root,
    // as the recipes do.
    if (geteuid() != 0) GTEST_SKIP() << "the recipes run as root";
  }
};

TEST_F(Recipes, TheServerOnTheSameMachine) {
  PgServer server(like_debian(false));
  TempDir admin;
  const std::string port = std::to_string(server.port());
  RunResult made =
      run_script(admin.path(), with(recipe("same machine, server"), {{"clerk", kClerk}}), "", server.dir(), port);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;

  ClerkHome home;
  expect_a_working_terminal(home, recipe("same machine, terminal"), "", server.dir(), port);
}

// The server's administrator runs sql on the database postgres; its first
// value.
std::string as_admin(const PgServer& server, const std::string& sql) {
  RunResult r = run_script("/", "runuser -u postgres -- psql -XAtc \"" + sql + "\"", "", server.dir(),
                           std::to_string(server.port()));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Debian lets connections from the server's own machine in with a password
// over plain TCP; the terminals are on other machines, which only the
// recipes' lines let in.
const char kOtherMachinesOnly[] = "local all all peer\nlocal replication all peer\n";

// Runs the recipe for a server that terminals on other machines reach, in
// admin, which keeps the agency's authority.
void serve_the_network(const PgServer& server, const TempDir& admin) {
  chmod(admin.path().c_str(), 0755);
  std::ofstream(server.hba_file()) << kOtherMachinesOnly;
  const std::string restart = "runuser -u postgres -- " + server_bin_dir() + "/pg_ctl restart -w -D " +
                              server.data_directory() + " -l " + server.dir() + "/server.log";
  RunResult made =
      run_script(admin.path(),
                 with(recipe("several machines, server"),
                      {{"server", "localhost"}, {"clerk", kClerk}, {"listen", "127.0.0.1"}, {"restart", restart}}),
                 std::string(kPassword) + "\n" + kPassword + "\n", server.dir(), std::to_string(server.port()));
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
}

// Over 127.0.0.1, with the server's name "localhost" in its certificate.
TEST_F(Recipes, AServerForSeveralMachines) {
  PgServer server(like_debian(true));
  TempDir admin;
  const std::string port = std::to_string(server.port());
  serve_the_network(server, admin);
  if (HasFatalFailure()) return;

  ClerkHome home;
  home.dir.write("root.crt", admin.read("root.crt"));
  // Over TCP only: the socket is not where the terminal's libpq looks.
  const std::string terminal = with(recipe("several machines, terminal"), {{"server", "localhost"}, {"clerk", kClerk}});
  expect_a_working_terminal(home, terminal, std::string(kPassword) + "\n", "/nonexistent", port);
  // The password is in ~/.pgpass, for the clerk's eyes only.
  const std::string line = std::string("localhost:*:zandorik:") + kClerk + ":" + kPassword + "\n";
  const std::string pgpass = home.dir.read(".pgpass");
  EXPECT_EQ(pgpass.substr(0, line.size()), line);
  struct stat info;
  ASSERT_EQ(stat(home.dir.file(".pgpass").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The terminal takes the server only with a certificate signed by the
  // agency's authority, and the server the clerk only with the password.
  const auto run_only = [](const std::string& query = "") {
    return "export ZANDORIK_DATABASE='postgresql://nobody@localhost/zandorik" + query + "'\nzandorik";
  };
  RunResult other = run_script(admin.path(),
                               "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=localhost'"
                               " -keyout other.key -out other.crt 2>/dev/null",
                               "", "/nonexistent", port);
  ASSERT_EQ(other.exit_status, 0) << other.err;
  home.dir.write(".postgresql/root.crt", admin.read("other.crt"));
  RunResult unproven = run_script(home.dir.path(), run_only(), "4\n\n", "/nonexistent", port, home.options);
  EXPECT_EQ(unproven.exit_status, 1);
  EXPECT_NE(unproven.err.find("certificate verify failed"), std::string::npos) << unproven.err;
  home.dir.write(".postgresql/root.crt", admin.read("root.crt"));
  RunResult plain = run_script(home.dir.path(), run_only(), "4\n\n", "/nonexistent", port, home.options);
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  RunResult unencrypted =
      run_script(home.dir.path(), run_only("?sslmode=disable"), "4\n\n", "/nonexistent", port, home.options);
  EXPECT_EQ(unencrypted.exit_status, 1);
  EXPECT_NE(unencrypted.err.find("no encryption"), std::string::npos) << unencrypted.err;
  home.dir.write(".pgpass", "");
  RunResult unknown = run_script(home.dir.path(), run_only(), "4\n\n", "/nonexistent", port, home.options);
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("no password supplied"), std::string::npos) << unknown.err;
}

// Two servers on 127.0.0.1 at ports of their own, both named "localhost".
TEST_F(Recipes, AStandbyAndAStringThatNamesBoth) {
  PgServer primary(like_debian(true));
  PgServer standby(like_debian(true));
  TempDir admin;
  serve_the_network(primary, admin);
  if (HasFatalFailure()) return;
  const std::string primary_port = std::to_string(primary.port());
  const std::string replication_password = "copy me";
  RunResult made = run_script(admin.path(), with(recipe("standby, primary"), {{"standby", "localhost"}}),
                              replication_password + "\n" + replication_password + "\n", primary.dir(), primary_port);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  RunResult synchronous = run_script(admin.path(), recipe("standby, synchronous"), "", primary.dir(), primary_port);
  ASSERT_EQ(synchronous.exit_status, 0) << synchronous.out << synchronous.err;

  TempDir there;
  chmod(there.path().c_str(), 0755);
  there.write("standby.crt", admin.read("standby.crt"));
  there.write("standby.key", admin.read("standby.key"));
  const std::string ctl = "runuser -u postgres -- " + server_bin_dir() + "/pg_ctl ";
  const std::string data = standby.data_directory();
  std::ofstream(standby.hba_file()) << kOtherMachinesOnly;
  // The copy brings the primary's port, socket and pg_hba.conf's place
  // along in its settings file, which a Debian cluster keeps outside its
  // data.
  there.write("start.sh", ctl + "start -w -D " + data + " -l " + standby.dir() + "/server.log -o '-p " +
                              std::to_string(standby.port()) + " -k " + standby.dir() +
                              " -c hba_file=" + standby.hba_file() + "'\n");
  const std::string start = "sh " + there.file("start.sh");
  RunResult copied = run_script(there.path(),
                                with(recipe("standby, standby"), {{"primary", "localhost"},
                                                                  {"clerk", kClerk},
                                                                  {"data", data},
                                                                  {"hba", standby.hba_file()},
                                                                  {"stop", ctl + "stop -w -m fast -D " + data},
                                                                  {"start", start}}),
                                replication_password + "\n", standby.dir(), primary_port);
  ASSERT_EQ(copied.exit_status, 0) << copied.out << copied.err;
  EXPECT_EQ(as_admin(standby, "SELECT pg_is_in_recovery()"), "t");
  // The copy took the primary's wait for a standby along.
  EXPECT_EQ(as_admin(standby, "SHOW synchronous_standby_names"), "*");

  ClerkHome home;
  home.dir.write("root.crt", admin.read("root.crt"));
  const std::string both_ports = primary_port + "," + std::to_string(standby.port());
  const std::string first = with(recipe("several machines, terminal"), {{"server", "localhost"}, {"clerk", kClerk}});
  const std::string terminal =
      with(recipe("standby, terminal"), {{"primary", "localhost:" + primary_port},
                                         {"standby", "localhost:" + std::to_string(standby.port())},
                                         {"clerk", kClerk}});
  expect_a_working_terminal(home, first, std::string(kPassword) + "\n", "/nonexistent", primary_port);
  // Named second, the standby has bob's booking, and takes over once
  // promoted.
  RunResult booked = run_script(home.dir.path(), terminal, login_keys("bob", "b") + "\n2\n\n8\n\n", "/nonexistent",
                                both_ports, home.options);
  EXPECT_NE(booked.out.find("You have booked 3 tickets"), std::string::npos) << booked.out << booked.err;
  primary.crash();
  standby.promote();
  RunResult alone =
      run_script(there.path(), recipe("standby, promoted"), "", standby.dir(), std::to_string(standby.port()));
  ASSERT_EQ(alone.exit_status, 0) << alone.out << alone.err;
  RunResult after = run_script(home.dir.path(), terminal, login_keys("bob", "b") + "\n4\n\n1\nBB\n1\n2\n\n8\n\n",
                               "/nonexistent", both_ports, home.options);
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_NE(after.out.find("Your ticket has been successfully cancelled"), std::string::npos) << after.out << after.err;
  EXPECT_NE(after.out.find("Bookings Done!!"), std::string::npos) << after.out;
}

TEST_F(Recipes, PgbouncerInFront) {
  PgServer server(like_debian(false));
  TempDir admin;
  chmod(admin.path().c_str(), 0755);
  const std::string socket_port = std::to_string(server.port());
  RunResult made = run_script(admin.path(), with(recipe("same machine, server"), {{"clerk", kClerk}}), "", server.dir(),
                              socket_port);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  const std::string port = std::to_string(free_port());
  RunResult pooled = run_script(
      admin.path(),
      with(recipe("pgbouncer"),
           {{"clerk", kClerk}, {"socket", server.dir()}, {"port", port}, {"conf", admin.path()}, {"restart", ":"}}),
      "", server.dir(), socket_port);
  ASSERT_EQ(pooled.exit_status, 0) << pooled.out << pooled.err;
  // Started as the service would be.
  auto bouncer = std::make_unique<PgBouncer>(admin.file("pgbouncer.ini"), server.dir(), std::stoi(port));

  ClerkHome home;
  const std::string terminal = with(recipe("pgbouncer, terminal"), {{"port", port}});
  expect_a_working_terminal(home, terminal, "", server.dir(), socket_port);
  if (HasFailure()) std::printf("%s", bouncer->log().c_str());
  // And it was pgbouncer that served them.
  bouncer.reset();
  RunResult without = run_script(home.dir.path(), terminal, "4\n\n", server.dir(), socket_port, home.options);
  EXPECT_EQ(without.exit_status, 1);
  EXPECT_NE(without.err.find("cannot connect to the accounts database"), std::string::npos) << without.err;
}

}  // namespace
