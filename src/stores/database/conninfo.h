// What the program adds to the connection string an administrator gave it.
#pragma once

#include <string>
#include <string_view>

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
