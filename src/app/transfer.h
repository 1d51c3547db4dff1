// Moving accounts between the two stores: a users file's rows go into the
// database in bulk, and the database's rows come out as a users file. Here,
// so that neither store needs the other.
#pragma once

#include <string>

class DatabaseStore;

// Adds every account of the users file at path whose name is free, in file
// order, in one transaction; damaged lines are said and skipped, clear
// passwords hashed; a path of "-" is standard input. Prints how many were
// added and how many names were there already. false, said on standard
// error, when it could not be done.
bool import_file(DatabaseStore& database, const std::string& path);

// Writes every account to path in the users file's form, in the order of
// registration, crash-safe; a path of "-" is standard output, and then
// nothing else is printed there. false, said on standard error, on failure.
bool export_file(DatabaseStore& database, const std::string& path);
