// What the program adds to the connection string an administrator gave it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "read-write" when conninfo (a libpq connection string or URI, or else the
// PGHOST or PGHOSTADDR it leaves to) names several hosts and nothing says
// which kind of session to settle for; nullptr otherwise, also when conninfo
// cannot be read (connecting then says why).
const char* session_attrs_for(const std::string& conninfo);

// message, libpq's one line about conninfo, with every quoted part that may
// hold a password shown as "...": one that holds a password of conninfo or
// a piece of a URI's user part, and, when unreadable (libpq could not read
// conninfo), any other but a key of conninfo or punctuation the message
// names, as it may be a password whose key was mistyped.
std::string masked(const std::string& message, std::string_view conninfo, bool unreadable);

// The settings of one connection attempt, keys and values in order, for
// PQconnectdbParams without expanding dbname.
struct ConnectAttempt {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// The attempts that together connect with conninfo, in the order to try
// them until one connects: each holds defaults and then conninfo's own
// settings, which win. Where conninfo (or the PGHOST, PGHOSTADDR and PGPORT
// it leaves to) names several hosts, one attempt a host, so that a host
// that takes the connection and then fails it leaves the others to be
// tried, as libpq does only for a host it cannot reach; prefer-standby
// goes through them for a standby first, then for any. A single attempt
// with the list as it is where libpq would not take it apart, so that
// libpq says why. Empty when conninfo cannot be read.
std::vector<ConnectAttempt> connect_attempts(const std::string& conninfo,
                                             const std::vector<std::pair<std::string, std::string>>& defaults);
