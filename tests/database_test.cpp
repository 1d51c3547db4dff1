// The accounts in PostgreSQL: moving them in and out, a server that goes
// away, one that never answers, and the command line that serves them.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "accounts/password.h"
#include "cluster.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "session.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

const std::string kExitLoggedIn = "8\n\n";
const std::string kUnreachable = "Sorry, the accounts cannot be reached right now; nothing was changed\n";
const std::string kNotStored = "Sorry, that cannot be done right now; nothing was changed\n";
const std::string kUnconfirmed =
    "Sorry, the accounts did not confirm that in time; it may have been done, so check before trying again\n";
const std::string kCountPrompt = "Enter the number of tickets you want to book?\n";
const std::string kDone = "Bookings Done!!\n";
const std::string kAfterBooking = kDone + kPause + kAfterEntry + kClientMenu;
const std::string kFree = "N/A 0.000000 0";

// What the proxy does with one message from the server.
enum class Act {
  kPass,    // hands it on
  kHold,    // keeps it and all after it, both ways, as a hung server or network would
  kCut,     // closes both sides, as a lost connection does
  kStrand,  // closes the program's side only, leaving the server to think it is still there
};

// A message from the server: a type byte and its body, or the one byte that
// answers a request for encryption.
struct ServerMessage {
  int connection;  // counted from 0, in the order they were made
  int readies;     // ReadyForQuery messages handed on before it on this connection
  char type;
  std::string body;
  bool is(char t, const char* start) const { return type == t && body.rfind(start, 0) == 0; }
};

using Rule = std::function<Act(const ServerMessage&)>;

// Stands between the program and the tests' server, relaying every
// connection and asking rule about each message the server sends. It
// listens as a server's socket directory would, or on a port of 127.0.0.1.
class Proxy {
 public:
  Proxy(Rule rule, bool tcp = false) : rule_(std::move(rule)), upstream_(PgServer::shared().socket_path()) {
    if (tcp) {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 16) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
      host_ = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port));
    } else {
      listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      dir_.file(".s.PGSQL.5432").copy(address.sun_path, sizeof address.sun_path - 1);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
        return;
      host_ = "host=" + dir_.path();
    }
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~Proxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    close(listener_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // What a connection string needs to go through the proxy; "" when it
  // could not listen.
  const std::string& host() const { return host_; }
  // How many times the rule said anything but kPass.
  int acted() const { return acted_; }
  // Whether a program sent its start-up message, in the clear.
  bool saw_startup() const { return startup_; }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) != 1) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int number = connections_++;
      relays_.emplace_back([this, client, number] {
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        upstream_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
          relay(number, client, server);
        close(server);
      });
    }
  }

  static uint32_t be32(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  }

  // The program's bytes go on as they come, looked at only until its
  // start-up message; the server's go on message by message, each asked
  // about first.
  void relay(int number, int client, int server) {
    std::string from_client, from_server;
    bool starting = true;  // the program's messages have no type byte yet
    int encryption = 0;    // requests for encryption awaiting their one-byte answer
    int readies = 0;
    bool server_open = true;
    Act state = Act::kPass;
    char buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{state == Act::kPass ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        from_client.append(buffer, static_cast<std::size_t>(got));
        while (starting && from_client.size() >= 8 && from_client.size() >= be32(from_client, 0)) {
          const uint32_t code = be32(from_client, 4);
          if (code == 80877103 || code == 80877104) ++encryption;  // SSLRequest, GSSENCRequest
          if (code == 196608) starting = false, startup_ = true;   // protocol 3.0
          if (write(server, from_client.data(), be32(from_client, 0)) < 0) break;
          from_client.erase(0, be32(from_client, 0));
        }
        if (!starting && !from_client.empty()) {
          if (write(server, from_client.data(), from_client.size()) < 0) break;
          from_client.clear();
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t got = read(server, buffer, sizeof buffer);
        // A hung network brings the program no word of the server's end.
        if (got <= 0 && state == Act::kHold) server_open = false;
        if (got <= 0 && state != Act::kHold) break;
        if (got > 0 && state == Act::kPass) from_server.append(buffer, static_cast<std::size_t>(got));
      }
      while (state == Act::kPass && !from_server.empty()) {
        std::size_t size = 1;
        if (encryption == 0) {
          if (from_server.size() < 5) break;
          size = 1 + be32(from_server, 1);
          if (from_server.size() < size) break;
        }
        ServerMessage message{number, readies, from_server[0],
                              from_server.substr(size > 1 ? 5 : 1, size > 1 ? size - 5 : 0)};
        state = rule_(message);
        if (state != Act::kPass) {
          ++acted_;
          break;
        }
        if (write(client, from_server.data(), size) != static_cast<ssize_t>(size)) break;
        if (encryption > 0) --encryption;
        if (message.type == 'Z') ++readies;
        from_server.erase(0, size);
      }
      if (state == Act::kCut) break;
      if (state == Act::kStrand && client >= 0) {
        close(client);
        client = -1;
      }
    }
    if (client >= 0) close(client);
  }

  Rule rule_;
  std::string upstream_;
  TempDir dir_;
  std::string host_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> acted_{0};
  std::atomic<bool> startup_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// Holds every message of every connection, from the first: a server that
// takes connections and never says a word.
Act hold_all(const ServerMessage&) { return Act::kHold; }

RunOptions on_database(const std::string& conninfo) {
  RunOptions options;
  options.in_child = [conninfo] { setenv("ZANDORIK_DATABASE", conninfo.c_str(), 1); };
  return options;
}

RunResult run_with(const TempDir& dir, const std::string& conninfo, const std::vector<std::string>& arguments,
                   const std::string& keys = "") {
  RunOptions options = on_database(conninfo);
  options.arguments = arguments;
  return run_program(dir.path(), keys, options);
}

// A fresh database holding the accounts of these users-file lines, imported
// as an agency would; "" when the import failed.
std::string database_of(const TempDir& dir, const std::string& users) {
  const std::string db = PgServer::shared().fresh_database();
  dir.write("old.txt", users);
  RunResult imported = run_with(dir, db, {"--import", dir.file("old.txt")});
  if (imported.exit_status != 0) {
    ADD_FAILURE() << "the import failed: " << imported.err;
    return "";
  }
  return db;
}

// ann, with password "a" and no booking.
std::string database_with_ann(const TempDir& dir) {
  return database_of(dir, "ann " + token_for("a") + " " + kFree + "\n");
}

TEST(Database, ImportThenExportGivesBackTheAccounts) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  const std::string ann = "ann " + token_for("a") + " BB 5000.000000 2";
  const std::string cy = "cy " + token_for("c") + " " + kFree;
  dir.write("old.txt", ann + "\nbob clear " + kFree + "\nthis line is damaged\n" + "ann " + token_for("other") + " " +
                           kFree + "\n" + cy + "\n");
  RunResult imported = run_with(dir, db, {"--import", dir.file("old.txt")});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.out, "3 accounts added, 1 name was already there\n");
  EXPECT_EQ(imported.err, "zandorik: " + dir.file("old.txt") + " line 3 is damaged; it is not imported\n");

  // Names taken by the first import stay as they are; new ones come last.
  dir.write("more.txt", "cy " + token_for("later") + " " + kFree + "\ndee " + token_for("d") + " " + kFree + "\n");
  imported = run_with(dir, db, {"--import", dir.file("more.txt")});
  EXPECT_EQ(imported.out, "1 account added, 1 name was already there\n");
  EXPECT_EQ(imported.err, "");

  RunResult exported = run_with(dir, db, {"--export", dir.file("out.txt")});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_EQ(exported.out, "4 accounts exported to " + dir.file("out.txt") + "\n");
  const std::vector<std::string> lines = lines_of(dir.read("out.txt"));
  ASSERT_EQ(lines.size(), 4u) << dir.read("out.txt");
  EXPECT_EQ(lines[0], ann);
  EXPECT_EQ(lines[2], cy);
  EXPECT_EQ(lines[3], "dee " + token_for("d") + " " + kFree);
  // The clear password went in as a token of itself.
  const std::string bob_token = lines[1].substr(4, lines[1].size() - 4 - kFree.size() - 1);
  EXPECT_EQ(lines[1], "bob " + bob_token + " " + kFree);
  EXPECT_TRUE(is_password_token(bob_token)) << bob_token;
  EXPECT_TRUE(password_matches("clear", bob_token));

  // And the imported accounts are the program's own.
  RunResult session = run_with(dir, db, {}, login_keys("bob", "clear") + kExitLoggedIn);
  EXPECT_NE(session.out.find(kLoginOk), std::string::npos) << session.out;
  EXPECT_FALSE(dir.exists("users.txt"));
}

TEST(Database, ExportIsAllOrNothing) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  RunResult nowhere = run_with(dir, db, {"--export", dir.file("no/such/dir/out.txt")});
  EXPECT_EQ(nowhere.exit_status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err.rfind("zandorik: could not export to " + dir.file("no/such/dir/out.txt") + " (", 0), 0u)
      << nowhere.err;
  EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1);

  // An export over a file replaces it whole.
  dir.write("out.txt", "something else, longer than what replaces it\n" + std::string(1000, 'x'));
  ASSERT_EQ(run_with(dir, db, {"--export", dir.file("out.txt")}).exit_status, 0);
  EXPECT_EQ(dir.read("out.txt"), "ann " + token_for("a") + " " + kFree + "\n");
}

// The export holds every token: it is readable by its owner alone, whatever
// umask the operator runs with, unless it replaces a file whose mode the
// operator chose.
TEST(Database, AnExportIsTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  const struct {
    const char* what;
    mode_t umask;
    mode_t existing;  // the mode of the file exported over; 0 for none
    mode_t mode;
  } cases[] = {
      {"a new file, umask 022", 022, 0, 0600},
      {"a new file, umask 0", 0, 0, 0600},
      {"a new file, umask 077", 077, 0, 0600},
      {"over a file of mode 0640", 0, 0640, 0640},
  };
  for (const auto& c : cases) {
    const std::string out = dir.file("out.txt");
    unlink(out.c_str());
    if (c.existing != 0) {
      dir.write("out.txt", "old\n");
      ASSERT_EQ(chmod(out.c_str(), c.existing), 0);
    }
    RunOptions options;
    const mode_t mask = c.umask;
    options.in_child = [db, mask] {
      setenv("ZANDORIK_DATABASE", db.c_str(), 1);
      umask(mask);
    };
    options.arguments = {"--export", out};
    RunResult r = run_program(dir.path(), "", options);
    ASSERT_EQ(r.exit_status, 0) << c.what << ": " << r.err;
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0) << c.what;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(dir.read("out.txt"), "ann " + token_for("a") + " " + kFree + "\n") << c.what;
  }
}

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
  // stays in the clear, and standard error says so.
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts TO reader");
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

// What is named to be imported must be there: a missing file is not an
// empty one.
TEST(Database, ImportingWhatIsNotThereFails) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  ASSERT_EQ(symlink(dir.file("gone.txt").c_str(), dir.file("dangling.txt").c_str()), 0);
  dir.write("inside", "");
  const struct {
    const char* what;
    std::string path;
    std::string why;
  } cases[] = {
      {"a missing file", dir.file("missing.txt"), "it does not exist"},
      {"a link to a missing file", dir.file("dangling.txt"), "it is a link to a file that does not exist"},
      {"a missing folder", dir.file("no/such/dir/old.txt"), "it does not exist"},
      {"a path through a file", dir.file("inside/old.txt"), "Not a directory"},
      {"a folder", dir.path(), "it is a directory"},
  };
  for (const auto& c : cases) {
    RunResult r = run_with(dir, db, {"--import", c.path});
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "zandorik: cannot read " + c.path + " (" + c.why + "); nothing was imported\n") << c.what;
  }
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ',' ORDER BY id) FROM zandorik_accounts"), "ann")
      << "nothing was added";
}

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

    Session session(dir.path(), on_database(db));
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

    Session session(dir.path(), on_database(db));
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

// A careful administrator makes the table and lets the program's role only
// read and write it: the program must not need to create anything.
TEST(Database, ARoleThatMayOnlyReadAndWriteTheTable) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE clerk LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
          "GRANT SELECT, INSERT, UPDATE ON zandorik_accounts TO clerk");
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

// A server that hangs, with the booking sent to it: the client hears within
// seconds that nothing was changed, and that stays true when the server
// wakes up and reads what was sent.
TEST(Database, AFrozenServerIsGivenUpOnAndChangesNothing) {
  PgServer& server = PgServer::shared();
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  RunOptions options = on_database(db);
  options.timeout_seconds = 60;
  Session session(dir.path(), options);
  session.type(login_keys("ann", "a") + "\n1\nBB\n1\n");
  ASSERT_TRUE(session.wait_for(kCountPrompt)) << session.out();
  server.pause();
  const auto start = std::chrono::steady_clock::now();
  session.type("2\n");
  const bool told = session.wait_for(kUnreachable + kAfterEntry + kClientMenu);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.resume();
  ASSERT_TRUE(told) << session.out();
  EXPECT_LT(seconds, 30.0);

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

// Runs each of n cases in a thread of its own, all at once: cases that each
// wait out the program's bound take the time of one.
void at_once(std::size_t n, const std::function<void(std::size_t)>& each) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(each, i);
  for (std::thread& t : threads) t.join();
}

// A rule that acts on the first connection's commit answer, and holds
// everything on every later connection when later_too.
Rule at_first_commit(Act act, bool later_too = false) {
  return [act, later_too](const ServerMessage& m) {
    if (m.connection > 0) return later_too ? Act::kHold : Act::kPass;
    return m.is('C', "COMMIT") ? act : Act::kPass;
  };
}

const std::string kAnnBooked = "BB 5000.000000 2";
const char kAnnsBooking[] = "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = 'ann'";

// A change whose commit was made but whose answer was lost, cut off or
// never sent, is asked after on a new connection: the client is told it
// was done, and it is there once. When nothing can be asked, the client is
// told to look rather than that nothing changed.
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
    Proxy proxy(at_first_commit(c.act, c.later_held));
    RunOptions options = on_database(databases[i] + " " + proxy.host());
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
  Session session(dir.path(), on_database(db));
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
  RunOptions options = on_database(db + " " + proxy.host());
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
      {"--import, its insert", {"--import", "@"}, hold_at('C', "INSERT"), 1, "", not_imported, "0"},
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
    RunOptions options = on_database(databases[i] + " " + proxy.host());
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

// An import whose connection is cut connects again and finishes, adding
// each account once, and says what it did, also when the cut took the
// answer of a commit that was made.
TEST(Database, AnImportCutOffConnectsAgainAndSaysWhatItDid) {
  auto cut_at = [](char type, const char* start) {
    return [type, start](const ServerMessage& m) {
      return m.connection == 0 && m.is(type, start) ? Act::kCut : Act::kPass;
    };
  };
  // Into an empty table, the rows go in straight; into one that holds
  // accounts, through a table of their own.
  const struct {
    const char* what;
    Rule rule;
    bool empty;
  } cases[] = {
      {"at the start of its rows", cut_at('G', ""), false},
      {"at the end of its rows", cut_at('C', "COPY"), false},
      {"at its insert", cut_at('C', "INSERT"), false},
      {"at its commit", at_first_commit(Act::kCut), false},
      {"at the start of its rows, into an empty table", cut_at('G', ""), true},
      {"at the end of its rows, into an empty table", cut_at('C', "COPY"), true},
      {"at its commit, into an empty table", at_first_commit(Act::kCut), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = c.empty ? PgServer::shared().fresh_database() : database_with_ann(dir);
    ASSERT_NE(db, "");
    dir.write("more.txt", (c.empty ? "" : "ann " + token_for("other") + " " + kFree + "\n") + "cy " + token_for("c") +
                              " " + kFree + "\ndee " + token_for("d") + " " + kFree + "\n");
    Proxy proxy(c.rule);
    RunResult r = run_with(dir, db + " " + proxy.host(), {"--import", dir.file("more.txt")});
    EXPECT_EQ(proxy.acted(), 1);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.empty ? "2 accounts added, 0 names were already there\n"
                             : "2 accounts added, 1 name was already there\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ' ' ORDER BY id) FROM zandorik_accounts"),
              c.empty ? "cy dee" : "ann cy dee");
  }
}

// An import into an empty table, while a terminal registers one of its
// names: that name is the terminal's, and the import adds the others.
TEST(Database, AnImportMeetsANameRegisteredMeanwhile) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  ASSERT_EQ(run_with(dir, db, {}, "4\n\n").exit_status, 0);  // makes the table
  PGconn* terminal = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(terminal), CONNECTION_OK);
  PQclear(PQexec(terminal, "BEGIN"));
  PQclear(PQexec(terminal, ("INSERT INTO zandorik_accounts (name, password, place, price, count) VALUES ('dee', '" +
                            token_for("d") + "', 'N/A', 0, 0)")
                               .c_str()));
  dir.write("more.txt", "cy " + token_for("c") + " " + kFree + "\ndee " + token_for("other") + " " + kFree + "\nfay " +
                            token_for("f") + " " + kFree + "\n");
  // The import finds the table empty, and waits on dee until the terminal
  // commits.
  RunOptions options = on_database(db);
  options.arguments = {"--import", dir.file("more.txt")};
  Child import_run = start_program(dir.path(), options);
  const bool waited = wait_until(db,
                                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                 " AND application_name = 'zandorik' AND wait_event_type = 'Lock'",
                                 "1", 60);
  PQclear(PQexec(terminal, "COMMIT"));
  PQfinish(terminal);
  RunResult r;
  finish_program(import_run, "", 0, options.timeout_seconds, r);
  ASSERT_TRUE(waited) << "the import did not wait on the terminal's name: " << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "2 accounts added, 1 name was already there\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name || ' ' || (password = '" + token_for("d") +
                            "'), ', ' ORDER BY name) FROM zandorik_accounts"),
            "cy false, dee true, fay false");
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

// A server that is reached and refuses a change: the client hears that it
// cannot be done, not that the accounts cannot be reached, and the server's
// reason goes to standard error.
TEST(Database, AChangeTheServerRefusesIsToldAsARefusal) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts TO reader");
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

// A UTF8 database, rather than the tests' SQL_ASCII one.
std::string utf8_database() {
  static int made = 0;
  const std::string name = "utf8_" + std::to_string(++made);
  run_sql(PgServer::shared().conninfo("postgres"),
          "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  return PgServer::shared().conninfo(name);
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

// An import into a UTF8 database skips the lines whose texts are not UTF-8,
// said by their line of the file, and imports the rest.
TEST(Database, AnImportIntoAUtf8DatabaseSkipsTheLinesItCannotHold) {
  TempDir dir;
  const std::string db = utf8_database();
  auto line = [](const std::string& name) { return name + " " + token_for("x") + " " + kFree + "\n"; };
  // What PostgreSQL refuses, line by line from the fourth, and what it takes.
  const std::string file = line("ann") + "this line is damaged\n\n" +
                           line(
                               "b\xE9"
                               "b") +
                           line("over\xC0\xAF") + line("half\xED\xA0\x80") + line("beyond\xF4\x90\x80\x80") +
                           line("cut\xE2\x82") +
                           line(
                               "d\xC3\xA9"
                               "e") +
                           line("smile\xF0\x9F\x98\x80") + line("edge\xF4\x8F\xBF\xBF");
  dir.write("old.txt", file);
  RunResult r = run_with(dir, db, {"--import", dir.file("old.txt")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "4 accounts added, 0 names were already there\n");
  std::string err = "zandorik: " + dir.file("old.txt") + " line 2 is damaged; it is not imported\n";
  for (int n = 4; n <= 8; ++n) {
    err += "zandorik: " + dir.file("old.txt") + " line " + std::to_string(n) +
           " holds text that is not UTF-8, which the database cannot hold; it is not imported\n";
  }
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(run_sql(db, "SELECT string_agg(name, ' ' ORDER BY id) FROM zandorik_accounts"),
            "ann d\xC3\xA9"
            "e smile\xF0\x9F\x98\x80 edge\xF4\x8F\xBF\xBF");
}

// An empty setting is no setting: the accounts stay in the users file.
TEST(Database, AnEmptySettingKeepsTheUsersFile) {
  TempDir dir;
  RunResult r = run_with(dir, "", {}, register_keys("ann", "a") + "4\n\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("users.txt").rfind("ann $argon2id$", 0), 0u) << dir.read("users.txt");
}

TEST(Database, RegistrationAndLoginWhileTheServerIsDown) {
  PgServer& server = PgServer::shared();
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  Session session(dir.path(), on_database(db));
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
    RunOptions options = on_database(c.conninfo);
    options.timeout_seconds = 30;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_program(dir.path(), register_keys("ann", "a") + "4\n\n", options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err.rfind("zandorik: cannot connect to the accounts database (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("se%zzcret"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("users.txt"));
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
    RunOptions options = on_database(conninfo);
    const char* pgsslmode = c.pgsslmode;
    options.in_child = [conninfo, pgsslmode] {
      setenv("ZANDORIK_DATABASE", conninfo.c_str(), 1);
      if (pgsslmode != nullptr) setenv("PGSSLMODE", pgsslmode, 1);
    };
    RunResult r = run_program(dir.path(), "4\n\n", options);
    EXPECT_EQ(r.exit_status, c.in_the_clear ? 0 : 1) << r.err;
    EXPECT_EQ(server.saw_startup(), c.in_the_clear) << r.err;
    EXPECT_EQ(r.err.find("SSL") != std::string::npos, !c.in_the_clear) << r.err;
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
      {{"--csv"}, 2, "", "zandorik: --csv goes with --report only\n" + usage},
      {{"--csv", "--export", "a"}, 2, "", "zandorik: --csv goes with --report only\n" + usage},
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

// The hidden temporary files in dir whose names begin with prefix.
std::vector<std::string> hidden_temporaries(const TempDir& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Waits, up to a minute, until an export has made its hidden temporary
// file; whether it did.
bool wait_for_hidden_temporary(const TempDir& dir, const std::string& prefix) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (hidden_temporaries(dir, prefix).empty()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An export killed halfway leaves a hidden copy of part of the tokens; the
// next export to the same file must not leave it there for good.
TEST(Database, AKilledExportLeavesNoTokensBehindTheNext) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "INSERT INTO zandorik_accounts (name, password, place, price, count)"
          " SELECT 'u' || g, '" +
              kDummyToken + "', 'N/A', 0, 0 FROM generate_series(1, 300000) g");
  const std::string prefix = ".out.txt.zandorik-tmp-";
  RunOptions options = on_database(db);
  options.arguments = {"--export", dir.file("out.txt")};
  Child export_run = start_program(dir.path(), options);
  close(export_run.in);
  const bool started = wait_for_hidden_temporary(dir, prefix);
  kill(export_run.pid, SIGKILL);
  int status = 0;
  waitpid(export_run.pid, &status, 0);
  close(export_run.out);
  close(export_run.err);
  ASSERT_TRUE(started) << "the export made no temporary file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export ended before it could be killed";
  ASSERT_EQ(hidden_temporaries(dir, prefix).size(), 1u) << "killed halfway, it left its temporary file";

  RunResult again = run_with(dir, db, {"--export", dir.file("out.txt")});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(hidden_temporaries(dir, prefix), std::vector<std::string>());
}

// Told to stop once its rows are all in, an export still puts its whole file
// in place before the signal takes effect: half a commit helps nobody. The
// signal comes as the program flushes the new file to disk, the commit's
// own step, from strace at that very call.
TEST(Database, AnExportToldToStopWhileItCommitsFinishesFirst) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_FAIL() << "strace is not installed";
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  ASSERT_EQ(run_with(dir, db, {"--export", dir.file("whole.txt")}).exit_status, 0);
  RunOptions options = on_database(db);
  options.wrapper = {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGTERM"};
  options.in_child = [on = options.in_child] {
    if (on) on();
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  };
  options.arguments = {"--export", dir.file("out.txt")};
  RunResult r = run_program(dir.path(), "", options);
  EXPECT_FALSE(r.timed_out);
  // strace ends as its program did.
  EXPECT_EQ(r.signal, SIGTERM) << "the termination still takes effect; " << r.err;
  ASSERT_TRUE(dir.exists("out.txt")) << "the commit was cut short";
  EXPECT_EQ(dir.read("out.txt"), dir.read("whole.txt"));
  EXPECT_EQ(hidden_temporaries(dir, ".out.txt.zandorik-tmp-"), std::vector<std::string>());
}

// A server that stops answering halfway through an export: Ctrl-C, SIGTERM
// and SIGHUP must still end the export, with no file made and no hidden copy
// of the tokens left, rather than wait with the signals held for as long as
// the server sleeps.
TEST(Database, AnExportFromAServerThatStopsAnsweringCanBeStopped) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "INSERT INTO zandorik_accounts (name, password, place, price, count)"
          " SELECT 'u' || g, '" +
              kDummyToken + "', 'N/A', 0, 0 FROM generate_series(1, 2000000) g");
  const std::string prefix = ".out.txt.zandorik-tmp-";
  const std::string others =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
      " AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunOptions options = on_database(db);
    options.arguments = {"--export", dir.file("out.txt")};
    Child export_run = start_program(dir.path(), options);
    close(export_run.in);
    const bool started = wait_for_hidden_temporary(dir, prefix);
    const std::string backend = run_sql(db,
                                        "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                        " AND pid <> pg_backend_pid() AND backend_type = 'client backend' LIMIT 1");
    if (!started || backend == "") {
      kill(export_run.pid, SIGKILL);
      waitpid(export_run.pid, nullptr, 0);
      FAIL() << (started ? "the export's connection was not found" : "the export made no temporary file");
    }
    const pid_t frozen = static_cast<pid_t>(std::stol(backend));
    ASSERT_EQ(kill(frozen, SIGSTOP), 0);
    struct Thaw {
      pid_t pid;
      ~Thaw() { kill(pid, SIGCONT); }
    } thaw{frozen};
    kill(export_run.pid, sig);
    // An export that held the signal until it gave up on the server would
    // say so on standard error and exit on its own; one that heeds it ends
    // at once, silent.
    RunResult r;
    finish_program(export_run, "", 0, 60, r);
    kill(frozen, SIGCONT);
    EXPECT_FALSE(r.timed_out) << "the signal did not end the export";
    EXPECT_EQ(r.signal, sig) << "the signal still takes effect";
    EXPECT_EQ(r.err, "") << "the export waited for the server before the signal took effect";
    EXPECT_FALSE(dir.exists("out.txt"))
        << "out.txt was put in place though the export was told to stop before it was whole";
    EXPECT_EQ(hidden_temporaries(dir, prefix), std::vector<std::string>()) << "a copy of the tokens was left";
    // The server's side of the stopped export ends before the next one looks.
    ASSERT_TRUE(wait_until(db, others, "0", 60)) << "the stopped export's session stays on the server";
  }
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

// A change the server refuses (a trigger's error on an imported row, a
// check on a new account) says why, but the row the server quotes holds a
// password token, which only its owner may read (an export is 0600): it
// must not reach standard error.
TEST(Database, ARowTheServerRefusesIsNotQuotedWithItsToken) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  RunResult made = run_with(dir, db, {}, kExit);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  run_sql(db,
          "CREATE FUNCTION no_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
          " IF NEW.name = 'bad' THEN RAISE EXCEPTION 'no such name here'; END IF; RETURN NEW; END $$;"
          "CREATE TRIGGER no_bad BEFORE INSERT ON zandorik_accounts FOR EACH ROW EXECUTE FUNCTION no_bad()");
  const std::string token = token_for("b");
  dir.write("in.txt", "ann " + token_for("a") + " " + kFree + "\nbad " + token + " " + kFree + "\n");
  RunResult r = run_with(dir, db, {"--import", dir.file("in.txt")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("no such name here"), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  // Not the token, nor the part of it that tells one from another.
  EXPECT_EQ(r.err.find(token.substr(0, 40)), std::string::npos) << r.err;
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM zandorik_accounts"), "0");

  // A registration the table refuses: the server quotes the failing row,
  // with the new account's token in it.
  run_sql(db, "ALTER TABLE zandorik_accounts ADD CONSTRAINT not_worse CHECK (name <> 'worse')");
  RunResult registered = run_with(dir, db, {}, register_keys("worse", "w") + kExit);
  EXPECT_EQ(registered.exit_status, 0);
  EXPECT_NE(registered.out.find(kRegisterPrompts + kNotStored), std::string::npos) << registered.out;
  EXPECT_NE(registered.err.find("not_worse"), std::string::npos) << registered.err;
  EXPECT_EQ(registered.err.find("$argon2id$"), std::string::npos) << registered.err;
}

}  // namespace
