// Moving accounts between the two stores: a users file's rows go into the
// database in bulk, and the database's rows come out as a users file. Here,
// so that neither store needs the other.
#pragma once

#include <string>

class DatabaseStore;

// Adds every account of the users file at path whose name is free, in file
// order, in one transaction; a path of "-" is standard input. Clear
// passwords are hashed on every core the memory allows. Each line not taken
// (damaged, or holding what the database cannot hold) and each name already
// there is said on standard error by its line, at most a screenful of each,
// the rest counted. Prints how many passwords were hashed and in what time,
// and how many accounts were added and how many names were there already.
// false, said on standard error, when it could not be done or when a line
// was not taken for what it holds.
bool import_file(DatabaseStore& database, const std::string& path);

// Writes every account to path in the users file's form, in the order of
// registration, crash-safe; a path of "-" is standard output, and then
// nothing else is printed there. false, said on standard error, on failure.
bool export_file(DatabaseStore& database, const std::string& path);
