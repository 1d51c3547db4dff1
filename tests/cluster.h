// A primary and its streaming standby of the tests' own, both on 127.0.0.1
// at ports chosen free, and the accounts of many clerks in them.
#pragma once

#include <functional>
#include <string>

#include "pg_server.h"
#include "runner.h"

class TempDir;

// A primary holding the database "accounts" with the accounts clerk00 and on
// (password kClerkPassword, no booking), and then a standby made from it.
struct Cluster {
  // synchronous: every commit waits until the standby has it, so that a
  // promotion loses nothing a client was told is done.
  Cluster(const TempDir& dir, int clerks, bool synchronous);

  PgServer primary;
  PgServer standby;
};

inline const char kClerkPassword[] = "pw";

// clerk00, clerk01, ...
std::string clerk_name(int i);

// A connection string that names first, then second, for the database
// "accounts", over TCP without TLS, followed by more.
std::string two_hosts(const PgServer& first, const PgServer& second, const std::string& more = "");

// Polls sql on conninfo until it gives want; false after seconds.
bool wait_until(const std::string& conninfo, const std::string& sql, const std::string& want, int seconds);

// Imports the accounts clerk00 and on, as many as clerks, through the
// program, into the database of conninfo. Throws when that fails.
void import_clerks(const TempDir& dir, const std::string& conninfo, int clerks);

// What the account named name holds, as "BB 3" or "N/A 0".
std::string account_of(const std::string& conninfo, const std::string& name);

// SQL that keeps, in a table of the database, every change made to an
// account in the order made, so that what clients were told can be held
// against what the server did.
extern const char kHistory[];

// A new database of its own on server holding the accounts of clerks clerks,
// imported through the connection string through gives for its name (the
// server's own when through is empty), with kHistory keeping its changes;
// its name.
std::string clerks_database(PgServer& server, const TempDir& dir, int clerks,
                            const std::function<std::string(const std::string&)>& through = {});

struct Tally {
  int extra = 0;         // changes made that no client was told were done
  int contradicted = 0;  // refusals that contradict what the account held
  int lost = 0;          // changes told done that the server does not have
  // Whether a change told done and lost is only counted, where a test
  // measures what a set-up loses, rather than failed.
  bool count_losses = false;
};

class Clerk;
// Holds what a clerk's outcomes tell against the history kept in the
// database of conninfo, as test failures: every change told done was made,
// once, in the order told, a refund names what was booked, and the account
// ends as the clerk was last told. What was made but told otherwise is
// counted in tally, and so is a change told done that is missing, which
// fails only when tally.count_losses is false.
// REQUIRES: kHistory ran there before the clerk's first change.
void expect_true_to(const Clerk& clerk, const std::string& name, const std::string& conninfo, Tally& tally);
