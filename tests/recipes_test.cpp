// The README's set-up recipes, run as a newcomer would paste them, against
// servers of the tests' own laid out as Debian's: what differs from site to
// site (names, the commands that restart a server) is put in place of the
// settings at the top of each block; every other line runs as written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pg_bouncer.h"
#include "pg_server.h"
#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const char kPassword[] = "clerk's secret";

// The code block that follows the marker "<!-- recipe: name -->".
std::string recipe(const std::string& name) {
  const std::string readme = TempDir::slurp(ZANDORIK_SOURCE_DIR "/README.md");
  const std::string marker = "<!-- recipe: " + name + " -->\n```sh\n";
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the README has no recipe " << name;
    return "false";
  }
  const std::size_t start = at + marker.size();
  return readme.substr(start, readme.find("```\n", start) - start);
}

// Puts each setting's value in place of the line at the top of the block
// that sets it; a setting the block lacks is a failure, so that a recipe
// never runs with a site's value meant for a real server.
std::string with(std::string block, const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    const std::string line = name + "=";
    std::size_t at = block.rfind(line, 0) == 0 ? 0 : block.find("\n" + line);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the recipe sets no " << name << ":\n" << block;
      continue;
    }
    if (at != 0) ++at;
    const std::size_t end = block.find('\n', at);
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    block.replace(at, end - at, line + quoted + "'");
  }
  return block;
}

// Runs script with bash in dir, with no controlling terminal (so that a
// password prompt reads standard input, as it would a person's typing),
// the client programs pointed at the tests' server by PGHOST and PGPORT.
RunResult run_script(const std::string& dir, const std::string& script, const std::string& input,
                     const std::string& pghost, const std::string& pgport, RunOptions options = RunOptions()) {
  const std::function<void()> then = options.in_child;
  options.in_child = [=] {
    setsid();
    setenv("PGHOST", pghost.c_str(), 1);
    setenv("PGPORT", pgport.c_str(), 1);
    for (const char* name : {"PGUSER", "PGDATABASE", "PGPASSWORD", "PGSSLMODE", "PGSERVICE", "PGTARGETSESSIONATTRS"})
      unsetenv(name);
    if (then) then();
  };
  options.wrapper = {"bash", "-euo", "pipefail", "-c", script};
  options.timeout_seconds = 120;
  return run_program(dir, input, options);
}

// A home of its own for the clerk, the unprivileged user "nobody", with the
// program in it and on its PATH.
struct ClerkHome {
  ClerkHome() {
    options = as_unprivileged_user(dir);
    struct passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr && chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE();
    const std::function<void()> become = options.in_child;
    const std::string home = dir.path();
    options.in_child = [become, home] {
      setenv("HOME", home.c_str(), 1);
      setenv("PATH", (home + ":/usr/bin:/bin").c_str(), 1);
      become();
    };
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

class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    // runuser, the postgres system user and peer authentication need root,
    // as the recipes do.
    if (geteuid() != 0) GTEST_SKIP() << "the recipes run as root";
  }
};

TEST_F(Recipes, TheServerOnTheSameMachine) {
  PgServerSetup debian;
  debian.like_debian = true;
  PgServer server(debian);
  TempDir admin;
  const std::string port = std::to_string(server.port());
  RunResult made =
      run_script(admin.path(), with(recipe("same machine, server"), {{"clerk", kClerk}}), "", server.dir(), port);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;

  ClerkHome home;
  expect_a_working_terminal(home, recipe("same machine, terminal"), "", server.dir(), port);
}

// Over 127.0.0.1, with the server's name "localhost" in its certificate.
TEST_F(Recipes, AServerForSeveralMachines) {
  PgServerSetup debian;
  debian.like_debian = true;
  debian.tcp = true;
  PgServer server(debian);
  TempDir admin;
  chmod(admin.path().c_str(), 0755);
  const std::string port = std::to_string(server.port());
  // Debian lets connections from the server's own machine in with a
  // password over plain TCP; the terminals are on other machines, which
  // only the recipe's line lets in.
  std::ofstream(server.data_directory() + "/pg_hba.conf") << "local all all peer\nlocal replication all peer\n";
  const std::string restart = "runuser -u postgres -- " + server_bin_dir() + "/pg_ctl restart -w -D " +
                              server.data_directory() + " -l " + server.dir() + "/server.log";
  RunResult made =
      run_script(admin.path(),
                 with(recipe("several machines, server"),
                      {{"server", "localhost"}, {"clerk", kClerk}, {"listen", "127.0.0.1"}, {"restart", restart}}),
                 std::string(kPassword) + "\n" + kPassword + "\n", server.dir(), port);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;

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

}  // namespace
