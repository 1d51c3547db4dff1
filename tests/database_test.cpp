// The accounts in PostgreSQL: moving them in and out, a server that goes
// away, one that never answers, and the command line that serves them.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "accounts/password.h"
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
const std::string kCountPrompt = "Enter the number of tickets you want to book?\n";
const std::string kDone = "Bookings Done!!\n";
const std::string kAfterBooking = kDone + kPause + kAfterEntry + kClientMenu;
const std::string kFree = "N/A 0.000000 0";

const std::string& token_of(const std::string& password) {
  static std::map<std::string, std::string> tokens;
  std::string& t = tokens[password];
  if (t.empty()) t = hash_password(password);
  return t;
}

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
  return database_of(dir, "ann " + token_of("a") + " " + kFree + "\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Database, ImportThenExportGivesBackTheAccounts) {
  TempDir dir;
  const std::string db = PgServer::shared().fresh_database();
  const std::string ann = "ann " + token_of("a") + " BB 5000.000000 2";
  const std::string cy = "cy " + token_of("c") + " " + kFree;
  dir.write("old.txt", ann + "\nbob clear " + kFree + "\nthis line is damaged\n" + "ann " + token_of("other") + " " +
                           kFree + "\n" + cy + "\n");
  RunResult imported = run_with(dir, db, {"--import", dir.file("old.txt")});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.out, "3 accounts added, 1 name was already there\n");
  EXPECT_EQ(imported.err, "zandorik: " + dir.file("old.txt") + " line 3 is damaged; it is not imported\n");

  // Names taken by the first import stay as they are; new ones come last.
  dir.write("more.txt", "cy " + token_of("later") + " " + kFree + "\ndee " + token_of("d") + " " + kFree + "\n");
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
  EXPECT_EQ(lines[3], "dee " + token_of("d") + " " + kFree);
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
  EXPECT_EQ(dir.read("out.txt"), "ann " + token_of("a") + " " + kFree + "\n");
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
    EXPECT_EQ(dir.read("out.txt"), "ann " + token_of("a") + " " + kFree + "\n") << c.what;
  }
}

// A password put into the table in the clear, by hand or by an older
// program, is stored as its token from its owner's next login on; a wrong
// password changes nothing.
TEST(Database, AClearPasswordIsHashedAtItsOwnersLogin) {
  TempDir dir;
  const std::string bob = "bob " + token_of("b") + " " + kFree;
  const std::string db = database_of(dir, "ann " + token_of("a") + " BB 5000.000000 2\n" + bob + "\n");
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
    const std::string ann = "ann " + token_of("a") + " " + c.booking + "\n";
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
    EXPECT_EQ(dir.read("out.txt"), "ann " + token_of("a") + " BB 5000.000000 3\n");
  }
}

struct Refusal {
  const char* what;
  const char* sqlstate;  // what the server answers a try of the booking with
  const char* when;      // on which tries, by their number n
  bool booked;
  int tries;
  const char* said;  // on standard error, in one line, when not booked
};

// A server that asks its clients to try again, as distributed engines that
// speak PostgreSQL's protocol do: a trigger refuses the booking's statement,
// counting every try in a sequence, which no rollback takes back.
TEST(Database, TransientRefusalsAreTriedAgainOthersAreNot) {
  const Refusal cases[] = {
      {"a serialization failure at the first try", "40001", "n = 1", true, 2, ""},
      {"a deadlock at the first try", "40P01", "n = 1", true, 2, ""},
      {"serialization failures at every try", "40001", "true", false, 4, "cannot be reached ("},
      {"an error that is not passing", "23514", "true", false, 1, "refused the request ("},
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
    const std::string screen = c.booked ? kAfterBooking : kCountPrompt + kUnreachable + kAfterEntry + kClientMenu;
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
  dir.write("more.txt", "cy " + token_of("c") + " " + kFree + "\n");
  RunResult imported = run_with(dir, clerk, {"--import", dir.file("more.txt")});
  EXPECT_EQ(imported.out, "1 account added, 0 names were already there\n") << imported.err;
  RunResult exported = run_with(dir, clerk, {"--export", dir.file("out.txt")});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  const std::vector<std::string> lines = lines_of(dir.read("out.txt"));
  ASSERT_EQ(lines.size(), 3u) << dir.read("out.txt");
  EXPECT_EQ(lines[0], "ann " + token_of("a") + " BB 5000.000000 2");
  EXPECT_EQ(lines[1].rfind("bob $argon2id$", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "cy " + token_of("c") + " " + kFree);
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

// Takes connections on listener, one at a time, and hands each to talk,
// until stop is set; the connection is closed after talk.
void accept_until(const std::atomic<bool>& stop, int listener, const std::function<void(int client)>& talk) {
  while (!stop) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 50) != 1) continue;
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    talk(client);
    close(client);
  }
}

// Stands between the program and the server, on a socket of its own, and
// cuts the connection just as the first commit's answer comes back: the
// change is made, and the program never hears so.
class CommitAnswerCutter {
 public:
  CommitAnswerCutter(const TempDir& dir, std::string server) : server_(std::move(server)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    dir.file(".s.PGSQL.5432").copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 8) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  ~CommitAnswerCutter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool listening() const { return thread_.joinable(); }
  bool cut() const { return cut_; }

 private:
  void serve() {
    accept_until(stop_, listener_, [this](int client) {
      int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      server_.copy(address.sun_path, sizeof address.sun_path - 1);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) relay(client, server);
      close(server);
    });
  }

  // Bytes from the program go on as they come; the server's go on message
  // by message, a type byte and a length, so that the commit's is seen.
  void relay(int client, int server) {
    std::string from_server;
    char buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0 || write(server, buffer, static_cast<std::size_t>(got)) != got) return;
      }
      if (fds[1].revents != 0) {
        ssize_t got = read(server, buffer, sizeof buffer);
        if (got <= 0) return;
        from_server.append(buffer, static_cast<std::size_t>(got));
      }
      while (from_server.size() >= 5) {
        const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(from_server[i])); };
        const std::size_t size = 1 + (byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4));
        if (from_server.size() < size) break;
        if (!cut_ && from_server[0] == 'C' && from_server.compare(5, 6, "COMMIT") == 0) {
          cut_ = true;
          return;
        }
        if (write(client, from_server.data(), size) != static_cast<ssize_t>(size)) return;
        from_server.erase(0, size);
      }
    }
  }

  std::string server_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// A change whose commit was made but whose answer was lost is tried again;
// that try finds the change in place and must take it for done, not for
// a refusal.
TEST(Database, AChangeWhoseCommitAnswerWasLostIsTakenForDone) {
  const struct {
    const char* what;
    std::string keys;
    const char* refusal;  // what a wrongly refused change would print
    std::string sql;      // what is stored once the change is made
    std::string stored;
  } cases[] = {
      {"a booking", login_keys("ann", "a") + "\n1\nBB\n1\n3\n\n" + kExitLoggedIn,
       "You must cancel your previous ticket", "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = 'ann'",
       "BB 3"},
      {"a registration", register_keys("bob", "b") + login_keys("bob", "b") + kExitLoggedIn,
       "That email already exists", "SELECT count(*) FROM zandorik_accounts WHERE name = 'bob'", "1"},
      {"a password change", login_keys("ann", "a") + "\n5\na\nnew\n" + login_keys("ann", "new") + kExitLoggedIn,
       "Password mismatch",
       "SELECT count(*) FROM zandorik_accounts WHERE name = 'ann' AND password <> '" + token_of("a") + "'", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = database_with_ann(dir);
    ASSERT_NE(db, "");
    TempDir cutter_dir;
    CommitAnswerCutter cutter(cutter_dir, PgServer::shared().socket_path());
    ASSERT_TRUE(cutter.listening());
    RunResult r = run_with(dir, db + " host=" + cutter_dir.path(), {}, c.keys);
    EXPECT_TRUE(cutter.cut());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(c.refusal), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
    EXPECT_EQ(run_sql(db, c.sql), c.stored);
  }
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

// A socket that takes connections and never says a word, as a server that
// hangs would.
class SilentServer {
 public:
  explicit SilentServer(const TempDir& dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir.file(".s.PGSQL.5432");
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
  }
  ~SilentServer() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(Database, NoServerAtStartUpEndsAtOnceWithOneLine) {
  TempDir dir;
  TempDir socket_dir;
  SilentServer silent(socket_dir);
  ASSERT_TRUE(silent.bound());
  const struct {
    const char* what;
    std::string conninfo;
  } cases[] = {
      {"no server there", "host=" + dir.file("nowhere") + " dbname=accounts"},
      {"a server that never answers", "host=" + socket_dir.path() + " dbname=accounts"},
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

// A stand-in for a server across the network that offers no TLS: it answers
// libpq's requests for encryption with "no", and notes whether the client
// went on to send its start-up message in the clear.
class PlainTcpServer {
 public:
  PlainTcpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainTcpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  bool saw_startup() const { return startup_; }

 private:
  void serve() {
    accept_until(stop_, fd_, [this](int client) {
      unsigned char packet[8];
      while (recv(client, packet, sizeof packet, MSG_WAITALL) == sizeof packet) {
        const uint32_t code =
            uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
        if (code != 80877103 && code != 80877104) {  // not SSLRequest or GSSENCRequest
          startup_ = true;
          break;
        }
        if (send(client, "N", 1, MSG_NOSIGNAL) != 1) break;
      }
    });
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> startup_{false};
  std::thread thread_;
};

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
    PlainTcpServer server;
    ASSERT_NE(server.port(), 0);
    TempDir dir;
    const std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=accounts" + c.setting;
    RunOptions options = on_database(conninfo);
    const char* pgsslmode = c.pgsslmode;
    options.in_child = [conninfo, pgsslmode] {
      setenv("ZANDORIK_DATABASE", conninfo.c_str(), 1);
      if (pgsslmode != nullptr) setenv("PGSSLMODE", pgsslmode, 1);
    };
    RunResult r = run_program(dir.path(), "4\n\n", options);
    EXPECT_EQ(r.exit_status, 1);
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

// A server that is reached and refuses the change (a role that may only
// read, here) has not gone away: the client reads that the change cannot
// be done, as with a users file that cannot be written, and standard error
// says why in one line.
TEST(Database, DISABLED_AChangeTheServerRefusesIsNotSaidToBeUnreachable) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
          "GRANT SELECT ON zandorik_accounts TO reader");
  RunResult r = run_with(dir, db + " user=reader", {}, login_keys("ann", "a") + "\n1\nBB\n1\n2\n2\n" + kExitLoggedIn);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find(kCountPrompt + "Sorry, that cannot be done right now; nothing was changed\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(kUnreachable), std::string::npos);
  EXPECT_NE(r.out.find("You do not have a ticket booked yet\n"), std::string::npos);
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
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

// An export killed halfway leaves a hidden copy of part of the tokens; the
// next export to the same file must not leave it there for good.
TEST(Database, DISABLED_AKilledExportLeavesNoTokensBehindTheNext) {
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
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hidden_temporaries(dir, prefix).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(export_run.pid, SIGKILL);
  int status = 0;
  waitpid(export_run.pid, &status, 0);
  close(export_run.out);
  close(export_run.err);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export ended before it could be killed";
  ASSERT_EQ(hidden_temporaries(dir, prefix).size(), 1u) << "killed halfway, it left its temporary file";

  RunResult again = run_with(dir, db, {"--export", dir.file("out.txt")});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(hidden_temporaries(dir, prefix), std::vector<std::string>());
}

// A server that stops answering halfway through an export: SIGTERM (as
// Ctrl-C and SIGHUP) must still end the export, with no file made, rather
// than wait with the signals held for as long as the server sleeps.
TEST(Database, DISABLED_AnExportFromAServerThatStopsAnsweringCanBeStopped) {
  TempDir dir;
  const std::string db = database_with_ann(dir);
  ASSERT_NE(db, "");
  run_sql(db,
          "INSERT INTO zandorik_accounts (name, password, place, price, count)"
          " SELECT 'u' || g, '" +
              kDummyToken + "', 'N/A', 0, 0 FROM generate_series(1, 2000000) g");
  RunOptions options = on_database(db);
  options.arguments = {"--export", dir.file("out.txt")};
  Child export_run = start_program(dir.path(), options);
  close(export_run.in);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hidden_temporaries(dir, ".out.txt.zandorik-tmp-").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string backend = run_sql(db,
                                      "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                      " AND pid <> pg_backend_pid() AND backend_type = 'client backend' LIMIT 1");
  ASSERT_NE(backend, "") << "the export's connection was not found";
  const pid_t frozen = static_cast<pid_t>(std::stol(backend));
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{frozen};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(export_run.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = waitpid(export_run.pid, &status, WNOHANG) == export_run.pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(frozen, SIGCONT);
  if (!ended) waitpid(export_run.pid, &status, 0);
  close(export_run.out);
  close(export_run.err);
  EXPECT_TRUE(ended) << "SIGTERM did not end the export within 5 s";
  EXPECT_FALSE(dir.exists("out.txt"))
      << "out.txt was put in place though the export was told to stop before it was whole";
}

}  // namespace
