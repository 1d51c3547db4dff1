// A primary and its streaming standby of the tests' own, both on 127.0.0.1
// at ports chosen free, and the accounts of many clerks in them.
#pragma once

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

// RunOptions that run the program on conninfo.
RunOptions on_conninfo(const std::string& conninfo);

// Polls sql on conninfo until it gives want; false after seconds.
bool wait_until(const std::string& conninfo, const std::string& sql, const std::string& want, int seconds);
