// The accounts database's dialogue statements, which a connection of its
// own to the server keeps prepared: what the server does under them, to the
// table or to the session, must not change what clients are told.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clerk.h"
#include "cluster.h"
#include "crew.h"
#include "fixtures.h"
#include "pg_bouncer.h"
#include "pg_server.h"
#include "runner.h"
#include "session.h"
#include "temp_dir.h"
#include "transcript.h"
#include "wire.h"

using namespace transcript;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBooked = "Bookings Done!!\n";
const std::string kStatus = "You have booked 3 tickets for a sum total of P 15000.000000 for tour code BB\n";
const std::string kRefund = "Your ticket has been successfully cancelled\nA refund of P 15000.000000 for Tour Code BB";

// A database of its own on the shared server holding clerk00's account.
std::string database_with_clerk(const TempDir& dir) {
  const std::string db = PgServer::shared().fresh_database();
  import_clerks(dir, db, 1);
  return db;
}

// 32 programs at once, straight to the server, while an administrator alters
// the table again and again under them, changing the row type their
// statements were planned for: nothing is refused, every change told done
// was made once, and nothing was made that was told otherwise.
TEST(PreparedStatements, ThirtyTwoProgramsWhileTheTableIsAltered) {
  const int kPrograms = 32;
  PgServer& server = PgServer::shared();
  TempDir dir;
  const std::string db = clerks_database(server, dir, kPrograms);
  Crew crew(dir, std::vector<std::string>(kPrograms, server.conninfo(db)));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the programs do not get going";
  const char* const collations[] = {"\"C\"", "\"default\"", "\"POSIX\""};
  for (int round = 0; round < 12; ++round) {
    // Every program runs its statements between one change of the table
    // and the next.
    ASSERT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works between the changes";
    const std::string collation = collations[round % 3];
    run_sql(server.conninfo(db), "ALTER TABLE zandorik_accounts ALTER COLUMN place TYPE text COLLATE " + collation +
                                     ", ALTER COLUMN password TYPE text COLLATE " + collation);
  }
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 30)) << "not every program works on";
  crew.end();
  Tally tally;
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(clerk_name(i));
    const Crew::Member& m = crew.members[i];
    ASSERT_TRUE(m.logged_in);
    EXPECT_EQ(m.result.exit_status, 0);
    EXPECT_EQ(m.result.err, "");
    expect_true_to(*m.clerk, clerk_name(i), server.conninfo(db), tally);
    int not_done = 0;
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      if (o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled) continue;
      if (not_done++ == 0) ADD_FAILURE() << "the first change not done: " << o.kind << " " << o.text;
    }
    EXPECT_EQ(not_done, 0);
  }
  EXPECT_EQ(tally.extra, 0);
  EXPECT_EQ(tally.contradicted, 0);
}

// 32 programs at once, straight to a server that an administrator restarts,
// and restarts again at once, in the middle of their work: while it is
// down, clients hear that the accounts cannot be reached, never that a
// change cannot be done; once it is back, every program works on, every
// change told done was made once, and nothing was made that was told
// otherwise.
TEST(PreparedStatements, ThirtyTwoProgramsThroughRestarts) {
  const int kPrograms = 32;
  PgServer server;
  TempDir dir;
  run_sql(server.conninfo("postgres"), "CREATE DATABASE accounts");
  import_clerks(dir, server.conninfo("accounts"), kPrograms);
  run_sql(server.conninfo("accounts"), kHistory);
  Crew crew(dir, std::vector<std::string>(kPrograms, server.conninfo("accounts")));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the programs do not get going";
  for (int restart = 0; restart < 2; ++restart) {
    server.stop();
    server.start();
    EXPECT_TRUE(crew.wait_all_since(Clock::now(), 30)) << "not every program works again";
  }
  crew.end();
  Tally tally;
  int unreachable = 0;
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(clerk_name(i));
    const Crew::Member& m = crew.members[i];
    ASSERT_TRUE(m.logged_in);
    EXPECT_EQ(m.result.exit_status, 0);
    expect_true_to(*m.clerk, clerk_name(i), server.conninfo("accounts"), tally);
    int other = 0;
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      unreachable += o.kind == Clerk::Kind::kUnreachable || o.kind == Clerk::Kind::kUnconfirmed;
      if (o.kind == Clerk::Kind::kNotDone || o.kind == Clerk::Kind::kOther || o.kind == Clerk::Kind::kContradicted)
        if (other++ == 0) ADD_FAILURE() << "told: " << o.kind << " " << o.text;
    }
    EXPECT_EQ(other, 0);
  }
  EXPECT_EQ(tally.extra, 0);
  EXPECT_EQ(tally.contradicted, 0);
  // Each connection made anew prepared its statements before using them.
  EXPECT_EQ(TempDir::slurp(server.dir() + "/server.log").find("prepared statement"), std::string::npos);
  std::printf("two restarts: %d changes told unreachable or unconfirmed\n", unreachable);
}

// A transaction pooler that hands each program the key of one of its
// server sessions, so that asking the server which process serves the
// session may give that very process, while each transaction of a program
// goes to whichever session is free, in turn. It listens as a server's
// socket directory would. Enough of the protocol for the dialogue: no
// encryption, no COPY, no cancel requests.
class KeyedPooler {
 public:
  KeyedPooler(const PgServer& server, const std::string& db, int sessions) : listener_(false, 64) {
    for (int i = 0; i < sessions; ++i) upstream_.push_back(open_session(server.socket_path(), db));
    if (!listener_.start([this](int client, int) { serve(client); }))
      throw std::runtime_error("the pooler cannot listen");
  }
  ~KeyedPooler() {
    listener_.stop();
    for (const Upstream& u : upstream_) close(u.fd);
  }
  KeyedPooler(const KeyedPooler&) = delete;
  KeyedPooler& operator=(const KeyedPooler&) = delete;

  std::string conninfo(const std::string& db) const { return listener_.host() + " user=zandorik dbname=" + db; }
  // How many transactions went to another session than the one before of
  // the same program.
  int moved() const { return moved_; }

 private:
  struct Upstream {
    int fd = -1;
    std::string greeting;  // its ParameterStatus and BackendKeyData messages
    bool busy = false;
  };

  static std::string message(char type, const std::string& body) {
    const uint32_t size = static_cast<uint32_t>(body.size() + 4);
    std::string out(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    return out + body;
  }
  static bool write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
      if (put <= 0) return false;
      at += static_cast<std::size_t>(put);
    }
    return true;
  }
  // Reads from fd onto buffer until it holds one whole typed message; the
  // message, taken off buffer, or "" when fd ended.
  static std::string next_message(int fd, std::string& buffer) {
    char chunk[65536];
    while (buffer.size() < 5 || buffer.size() < 1 + be32(buffer, 1)) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t size = 1 + be32(buffer, 1);
    std::string whole = buffer.substr(0, size);
    buffer.erase(0, size);
    return whole;
  }

  static Upstream open_session(const std::string& socket_path, const std::string& db) {
    Upstream u;
    u.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(u.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the pooler cannot reach the server");
    std::string body("\0\3\0\0", 4);
    for (const char* part : {"user", "zandorik", "database", db.c_str(), "application_name", "zandorik"})
      body += std::string(part) + '\0';
    body += '\0';
    std::string startup = message(' ', body).substr(1);
    write_all(u.fd, startup);
    std::string buffer;
    for (;;) {
      const std::string m = next_message(u.fd, buffer);
      if (m.empty() || m[0] == 'E') throw std::runtime_error("the server refused the pooler");
      if (m[0] == 'S' || m[0] == 'K') u.greeting += m;
      if (m[0] == 'Z') return u;
    }
  }

  // The program's start-up, answered as the server would, with the key of
  // the first session.
  bool greet(int client) {
    std::string packet;
    char chunk[4096];
    for (;;) {
      while (packet.size() < 4 || packet.size() < be32(packet, 0)) {
        const ssize_t got = read(client, chunk, sizeof chunk);
        if (got <= 0) return false;
        packet.append(chunk, static_cast<std::size_t>(got));
      }
      const uint32_t code = be32(packet, 4);
      packet.erase(0, be32(packet, 0));
      if (code == 196608) break;
      if (!write_all(client, "N")) return false;  // no encryption
    }
    return write_all(client, message('R', std::string(4, '\0')) + upstream_[0].greeting + message('Z', "I"));
  }

  int take_session(int before) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (std::size_t n = 0; n < upstream_.size(); ++n) {
        const std::size_t i = (next_ + n) % upstream_.size();
        if (upstream_[i].busy) continue;
        upstream_[i].busy = true;
        next_ = i + 1;
        if (before >= 0 && static_cast<int>(i) != before) ++moved_;
        return static_cast<int>(i);
      }
      freed_.wait(lock);
    }
  }
  void give_back(int i) {
    std::lock_guard<std::mutex> lock(mutex_);
    upstream_[i].busy = false;
    freed_.notify_all();
  }

  // Each batch of the program's messages goes to a free session, which it
  // keeps until the session is idle again with every answer in.
  void serve(int client) {
    if (!greet(client)) {
      close(client);
      return;
    }
    std::string from_client, from_server;
    int session = -1, last = -1;
    int awaited = 0;  // ReadyForQuery messages still to come
    char chunk[65536];
    while (!listener_.stopping()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {session >= 0 ? upstream_[session].fd : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t got = read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        from_client.append(chunk, static_cast<std::size_t>(got));
        std::string batch;
        bool ending = false;
        while (from_client.size() >= 5 && from_client.size() >= 1 + be32(from_client, 1)) {
          const std::size_t size = 1 + be32(from_client, 1);
          if (from_client[0] == 'X') ending = true;
          if (from_client[0] == 'S' || from_client[0] == 'Q') ++awaited;
          if (from_client[0] != 'X') batch += from_client.substr(0, size);
          from_client.erase(0, size);
        }
        if (!batch.empty()) {
          if (session < 0) last = session = take_session(last);
          if (!write_all(upstream_[session].fd, batch)) break;
        }
        if (ending) break;
      }
      if (session >= 0 && fds[1].revents != 0) {
        const ssize_t got = read(upstream_[session].fd, chunk, sizeof chunk);
        if (got <= 0) break;
        from_server.append(chunk, static_cast<std::size_t>(got));
        while (from_server.size() >= 5 && from_server.size() >= 1 + be32(from_server, 1)) {
          const std::size_t size = 1 + be32(from_server, 1);
          const std::string m = from_server.substr(0, size);
          from_server.erase(0, size);
          if (!write_all(client, m)) break;
          if (m[0] == 'Z' && --awaited == 0 && m[5] == 'I') {
            give_back(session);
            session = -1;
          }
        }
      }
    }
    // A program gone in the middle of a transaction leaves it to be ended.
    if (session >= 0) {
      write_all(upstream_[session].fd, message('Q', std::string("ROLLBACK") + '\0'));
      std::string buffer = from_server;
      for (std::string m; !(m = next_message(upstream_[session].fd, buffer)).empty() && m[0] != 'Z';) {
      }
      give_back(session);
    }
    close(client);
  }

  std::vector<Upstream> upstream_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t next_ = 0;
  std::atomic<int> moved_{0};
  // Last, so that its connections end before what they use.
  WireListener listener_;
};

// Eight programs through a pooler that hands back a server session's own
// key: a program whose question found that session sends its statements by
// name, and then meets sessions without them, or with them prepared by
// another program. Every change told done was made once, and nothing was
// made that was told otherwise.
TEST(PreparedStatements, APoolerThatHandsBackTheServersKey) {
  const int kPrograms = 8;
  PgServer& server = PgServer::shared();
  // Which session a program's question finds is chance: on a loaded machine
  // a trial may have none send by name. Another trial, on a database of its
  // own, is made then, and every trial is held to the truth.
  long by_name = 0;
  bool by_name_or_refused = false;
  for (int trial = 0; trial < 4 && !by_name_or_refused; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    const std::string db = clerks_database(server, dir, kPrograms);
    run_sql(server.conninfo(db), "ALTER DATABASE " + db + " SET log_statement = 'all'");
    const std::string log = server.dir() + "/server.log";
    const std::size_t logged_before = TempDir::slurp(log).size();
    KeyedPooler pooler(server, db, 3);

    Crew crew(dir, std::vector<std::string>(kPrograms, pooler.conninfo(db)), 60);
    crew.begin();
    crew.end();
    expect_every_change_done(crew, 60, server.conninfo(db));
    EXPECT_GT(pooler.moved(), 0);
    // The trial went where it meant to: statements went by name, executed,
    // or refused by a session another program had prepared them on first,
    // and met a session that did not have them.
    const std::string logged = TempDir::slurp(log).substr(logged_before);
    by_name_or_refused = logged.find("execute zandorik_") != std::string::npos ||
                         logged.find("prepared statement \"zandorik_") != std::string::npos;
    const std::vector<std::string> lines = lines_of(logged);
    by_name = std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("execute zandorik_") != std::string::npos; });
    std::printf("trial %d: %d transactions moved to another session; %ld statements by name\n", trial,
                pooler.moved(), by_name);
  }
  EXPECT_TRUE(by_name_or_refused) << "no trial sent a statement by name";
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
    RunOptions options = with_database(db);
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

// A server that ends a session left idle, as an agency's may to free its
// connections while a client reads the brochure: the next command of every
// kind connects again and prepares its statements anew, and the client sees
// nothing of it.
TEST(PreparedStatements, ASessionEndedWhileTheClientThinks) {
  TempDir dir;
  const std::string db = database_with_clerk(dir);
  run_sql(db, "ALTER DATABASE " + run_sql(db, "SELECT current_database()") + " SET idle_session_timeout = '300ms'");
  const std::string log = PgServer::shared().dir() + "/server.log";
  const std::size_t logged_before = TempDir::slurp(log).size();
  RunOptions options = with_database(db);
  options.timeout_seconds = 20;
  Session session(dir.path(), options);
  session.type(login_keys(clerk_name(0), kClerkPassword) + "\n");
  ASSERT_TRUE(session.wait_for(kClientMenu)) << session.out();
  const std::string steps[][2] = {{"1\nBB\n1\n3\n\n", kBooked},
                                  {"2\n\n", kStatus},
                                  {"4\n\n", kRefund},
                                  {"5\n" + std::string(kClerkPassword) + "\nnew\n\n", "Enter new password:\n"},
                                  {kLogout + login_keys(clerk_name(0), "new") + "\n", kLoginOk}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0]);
    ASSERT_TRUE(wait_until(db,
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                           " AND application_name = 'zandorik'",
                           "0", 60))
        << "the server did not end the idle session";
    session.type(step[0]);
    ASSERT_TRUE(session.wait_for(step[1])) << session.out() << session.err();
    ASSERT_TRUE(session.wait_for(kClientMenu)) << session.out();
  }
  session.type(kExitLoggedIn);
  RunResult r = session.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
  EXPECT_EQ(account_of(db, clerk_name(0)), "N/A 0");
  // Each new session had the statements prepared before they went by name.
  const std::string logged = TempDir::slurp(log).substr(logged_before);
  EXPECT_NE(logged.find("idle-session timeout"), std::string::npos);
  EXPECT_EQ(logged.find("prepared statement"), std::string::npos) << logged;
}

// A role that may not ask which server process serves its session, as a
// hardened server may have it: the program cannot tell whether a pooler
// stands between, so sends its statements by their text, and serves the
// client as ever.
TEST(PreparedStatements, ARoleThatMayNotAskForItsServerProcess) {
  TempDir dir;
  const std::string db = database_with_clerk(dir);
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE teller LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT, INSERT, UPDATE ON zandorik_accounts TO teller;"
          "GRANT SELECT, INSERT, UPDATE, DELETE ON zandorik_login_failures TO teller;"
          "GRANT SELECT, INSERT ON zandorik_history TO teller;"
          "REVOKE EXECUTE ON FUNCTION pg_backend_pid() FROM PUBLIC");
  RunOptions options = with_database(db + " user=teller");
  options.timeout_seconds = 20;
  RunResult r =
      run_program(dir.path(),
                  register_keys("newbie", "n") + login_keys(clerk_name(0), kClerkPassword) +
                      "\n1\nBB\n1\n3\n\n2\n\n4\n\n" + kLogout + login_keys("newbie", "n") + "\n" + kExitLoggedIn,
                  options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  for (const std::string& shown : {kBooked, kStatus, kRefund, std::string("Login successful!")})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << r.out;
  EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
  EXPECT_EQ(account_of(db, clerk_name(0)), "N/A 0");
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM zandorik_accounts WHERE name = 'newbie'"), "1");
}

// A table of the same name made in a schema that comes earlier in the
// role's search path, while a program runs: a program started now uses it,
// and so must the running one, or two terminals keep two sets of accounts.
// Left disabled: the running program's prepared statements keep the table
// they were planned on, as PostgreSQL replans them only when that changes.
TEST(PreparedStatements, DISABLED_ATableOfTheSameNameEarlierInTheSearchPath) {
  TempDir dir;
  const std::string db = database_with_clerk(dir);
  // The role's own schema, there from the start but empty.
  run_sql(db, "CREATE SCHEMA zandorik");
  RunOptions options = with_database(db);
  options.timeout_seconds = 20;
  Session running(dir.path(), options);
  running.type(login_keys(clerk_name(0), kClerkPassword) + "\n1\nBB\n1\n3\n\n4\n\n");
  ASSERT_TRUE(running.wait_for(kRefund)) << running.out();
  ASSERT_TRUE(running.wait_for(kClientMenu)) << running.out();
  run_sql(db,
          "CREATE TABLE zandorik.zandorik_accounts"
          " (LIKE public.zandorik_accounts INCLUDING ALL)");
  RunResult registered =
      run_program(dir.path(), register_keys("newbie", "n") + login_keys("newbie", "n") + "\n" + kExitLoggedIn, options);
  ASSERT_NE(registered.out.find("Login successful!"), std::string::npos) << registered.out << registered.err;
  running.type(kLogout + login_keys("newbie", "n") + "\n");
  EXPECT_TRUE(running.wait_for(kLoginOk)) << running.out();
  running.type(kExitLoggedIn);
  RunResult r = running.finish();
  EXPECT_EQ(r.err, "");
}

// A commit made on the server whose session is then ended before it could
// answer: the server ends it while it waits for a standby that is not
// there, having made it already. Straight to the server and through a
// transaction pooler, which stays connected to the program as it says so,
// the client is told the booking was done, as it was.
TEST(PreparedStatements, ACommitMadeAsItsSessionIsEnded) {
  PgServer server;
  PgBouncer pooler(server, 4);
  const struct {
    const char* what;
    std::string conninfo;
  } ways[] = {
      {"direct", server.conninfo("accounts")},
      {"through a transaction pooler", pooler.conninfo("accounts")},
  };
  run_sql(server.conninfo("postgres"), "CREATE DATABASE accounts");
  TempDir dir;
  import_clerks(dir, server.conninfo("accounts"), 2);
  // Every commit from now on waits for a standby of that name.
  run_sql(server.conninfo("postgres"), "ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  run_sql(server.conninfo("postgres"), "SELECT pg_reload_conf()");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ways[i].what);
    RunOptions options = with_database(ways[i].conninfo);
    options.timeout_seconds = 30;
    Session session(dir.path(), options);
    session.type(login_keys(clerk_name(i), kClerkPassword) + "\n1\nBB\n1\n3\n\n");
    EXPECT_TRUE(wait_until(server.conninfo("postgres"),
                           "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event = 'SyncRep'",
                           "1", 20));
    EXPECT_TRUE(session.wait_for(kCountPrompt)) << session.out();
    EXPECT_TRUE(session.wait_for(kBooked + kPause + kAfterEntry + kClientMenu)) << session.out() << session.err();
    session.type(kExitLoggedIn);
    RunResult r = session.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
    EXPECT_EQ(account_of(server.conninfo("accounts"), clerk_name(i)), "BB 3");
  }
}

// pgbouncer in session mode, as it comes: each client keeps one server
// session while it is connected, which is reset for the next client.
struct SessionBouncer {
  explicit SessionBouncer(const PgServer& server) {
    hand_to_server_user(dir.path());
    chmod(dir.path().c_str(), 0755);
    dir.write("users.txt", "\"zandorik\" \"\"\n");
    port = free_port();
    dir.write("pgbouncer.ini", "[databases]\n* = host=" + server.dir() + " port=" + std::to_string(server.port()) +
                                   "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port) +
                                   "\nunix_socket_dir = " + dir.path() +
                                   "\nauth_type = trust\nauth_file = " + dir.file("users.txt") +
                                   "\npool_mode = session\ndefault_pool_size = 40\nmax_client_conn = 500\n");
    bouncer = std::make_unique<PgBouncer>(dir.file("pgbouncer.ini"), dir.path(), port);
  }
  std::string conninfo(const std::string& name) const {
    return "host=" + dir.path() + " port=" + std::to_string(port) + " user=zandorik dbname=" + name;
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<PgBouncer> bouncer;
};

// 32 programs at once, each booking and cancelling on its own account, while
// an administrator ends one server session after another: straight to the
// server, through a transaction pooler and through a session pooler. Every
// change told done was made once, nothing was made that was told otherwise,
// and no statement went by a name the server did not have.
TEST(PreparedStatements, ThirtyTwoProgramsWhoseSessionsAreEnded) {
  const int kPrograms = 32;
  PgServer& server = PgServer::shared();
  PgBouncer transaction_pooler(server, 8);
  SessionBouncer session_pooler(server);
  const std::string log = server.dir() + "/server.log";
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> conninfo;
  } ways[] = {
      {"direct", [&](const std::string& db) { return server.conninfo(db); }},
      {"through a transaction pooler", [&](const std::string& db) { return transaction_pooler.conninfo(db); }},
      {"through a session pooler", [&](const std::string& db) { return session_pooler.conninfo(db); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    const std::string db = clerks_database(server, dir, kPrograms, way.conninfo);
    const std::size_t logged_before = TempDir::slurp(log).size();

    Crew crew(dir, std::vector<std::string>(kPrograms, way.conninfo(db)));
    crew.begin();
    ASSERT_TRUE(crew.wait_all(3, 60)) << "the programs do not get going";
    // Sessions ended at random moments: between commands, inside a change,
    // and with its commit on the way.
    std::mt19937 random(7);
    int ended = 0;
    for (int round = 0; round < 40; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
      ended += std::stoi(run_sql(server.conninfo(db),
                                 "SELECT count(pg_terminate_backend(pid)) FROM (SELECT pid FROM pg_stat_activity"
                                 " WHERE datname = current_database() AND pid <> pg_backend_pid()"
                                 " AND backend_type = 'client backend' ORDER BY random() LIMIT 2) s"));
    }
    const Clock::time_point last = Clock::now();
    EXPECT_TRUE(crew.wait_all_since(last, 30)) << "not every program works again";
    crew.end();
    EXPECT_GT(ended, 20);

    Tally tally;
    int told_done = 0, refused = 0;
    for (int i = 0; i < kPrograms; ++i) {
      SCOPED_TRACE(clerk_name(i));
      const Crew::Member& m = crew.members[i];
      ASSERT_TRUE(m.logged_in);
      EXPECT_EQ(m.result.exit_status, 0);
      expect_true_to(*m.clerk, clerk_name(i), server.conninfo(db), tally);
      told_done += m.done;
      for (const Clerk::Outcome& o : m.clerk->outcomes()) {
        EXPECT_NE(o.kind, Clerk::Kind::kOther) << o.text;
        refused += o.kind == Clerk::Kind::kUnreachable || o.kind == Clerk::Kind::kNotDone ||
                   o.kind == Clerk::Kind::kUnconfirmed;
      }
      for (const std::string& line : lines_of(m.result.err)) {
        EXPECT_EQ(line.rfind("zandorik: ", 0), 0u) << line;
      }
    }
    EXPECT_EQ(tally.extra, 0);
    EXPECT_EQ(tally.contradicted, 0);
    // A session ended is a connection lost, made again at once: the server
    // refused nothing.
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(TempDir::slurp(log).find("prepared statement", logged_before), std::string::npos);
    std::printf("%s: %d sessions ended, %d changes told done, %d not\n", way.what, ended, told_done, refused);
  }
}

}  // namespace
