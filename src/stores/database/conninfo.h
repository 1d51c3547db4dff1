// What the program adds to the connection string an administrator gave it.
#pragma once

#include <string>

// "read-write" when conninfo (a libpq connection string or URI, or else the
// PGHOST or PGHOSTADDR it leaves to) names several hosts and nothing says
// which kind of session to settle for; nullptr otherwise, also when conninfo
// cannot be read (connecting then says why).
const char* session_attrs_for(const std::string& conninfo);
