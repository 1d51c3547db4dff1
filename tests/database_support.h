// What the tests of the accounts in PostgreSQL share: the texts the program
// shows, a proxy that can hold or cut the server's messages, and the ways
// to make a database and run the program on it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"
#include "wire.h"

inline const std::string kUnreachable = "Sorry, the accounts cannot be reached right now; nothing was changed\n";
inline const std::string kNotStored = "Sorry, that cannot be done right now; nothing was changed\n";
inline const std::string kUnconfirmed =
    "Sorry, the accounts did not confirm that in time; it may have been done, so check before trying again\n";
inline const std::string kDone = "Bookings Done!!\n";
inline const std::string kAfterBooking = kDone + transcript::kPause + transcript::kAfterEntry + transcript::kClientMenu;
inline const std::string kFree = "N/A 0.000000 0";
inline const std::string kAnnBooked = "BB 5000.000000 2";
// What ann holds, as "BB 3".
constexpr char kAnnsBooking[] = "SELECT place || ' ' || count FROM zandorik_accounts WHERE name = 'ann'";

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

// A message from the program once it has started: a type byte and its body.
struct ClientMessage {
  int connection;  // counted from 0, in the order they were made
  char type;
  std::string body;
};

// Changes a message of the program, or leaves it, before the server gets it.
using Rewrite = std::function<void(ClientMessage&)>;

// Stands between the program and the tests' server, relaying every
// connection and asking rule about each message the server sends. It
// listens as a server's socket directory would, or on a port of 127.0.0.1.
class Proxy {
 public:
  explicit Proxy(Rule rule, bool tcp = false, Rewrite rewrite = nullptr);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // What a connection string needs to go through the proxy; "" when it
  // could not listen.
  const std::string& host() const { return listener_.host(); }
  // How many times the rule said anything but kPass.
  int acted() const { return acted_; }
  // Whether a program sent its start-up message, in the clear.
  bool saw_startup() const { return startup_; }

 private:
  // The program's bytes go on as they come, looked at only until its
  // start-up message unless there is a rewrite, which sees each message;
  // the server's go on message by message, each asked about first.
  void relay(int number, int client, int server);
  // Whether what the program sent after its start-up went on to the server.
  bool pass_on(int number, std::string& from_client, int server);

  Rule rule_;
  Rewrite rewrite_;
  std::string upstream_;
  std::atomic<int> acted_{0};
  std::atomic<bool> startup_{false};
  // Last, so that its connections end before what they use.
  WireListener listener_;
};

// Whether m starts the answer of the import's insert, which gives back the
// numbers of the rows it left out.
bool answers_the_import_insert(const ServerMessage& m);

// Holds every message of every connection, from the first: a server that
// takes connections and never says a word.
Act hold_all(const ServerMessage&);

// A rule that acts on the first connection's commit answer, and holds
// everything on every later connection when later_too.
Rule at_first_commit(Act act, bool later_too = false);

// A proxy's rule and rewrite for a commit whose answer is lost and which the
// server then reports made, though nothing of it is there: the first COMMIT
// goes on as a ROLLBACK, the connection is cut at its answer, and every
// txid_status asked after it answers "committed".
struct FalseCommit {
  Rule rule;
  Rewrite rewrite;
};
FalseCommit commit_lost_and_reported_made();

// Runs the program in dir on the database of conninfo with arguments and
// keys typed.
RunResult run_with(const TempDir& dir, const std::string& conninfo, const std::vector<std::string>& arguments,
                   const std::string& keys = "");

// A fresh database holding the accounts of these users-file lines, imported
// as an agency would; "" when the import failed.
std::string database_of(const TempDir& dir, const std::string& users);

// ann, with password "a" and no booking.
std::string database_with_ann(const TempDir& dir);

// A UTF8 database, rather than the tests' SQL_ASCII one.
std::string utf8_database();

// Runs each of n cases in a thread of its own, all at once: cases that each
// wait out the program's bound take the time of one.
void at_once(std::size_t n, const std::function<void(std::size_t)>& each);

// The hidden temporary files an export to file in dir has left there.
std::vector<std::string> hidden_temporaries(const TempDir& dir, const std::string& file);

// Waits, up to a minute, until an export to file in dir has made its hidden
// temporary file; whether it did.
bool wait_for_hidden_temporary(const TempDir& dir, const std::string& file);
