// Where a test's accounts live, so that one table of cases runs against the
// users file and against a database alike.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner.h"

class TempDir;

class TestStore {
 public:
  virtual ~TestStore() = default;
  virtual const char* name() const = 0;
  // Makes the store empty, then puts in the accounts of these users-file
  // lines: the users file is written, the database imports them.
  virtual void seed(const TempDir& dir, const std::string& users) = 0;
  // The store's accounts as users-file lines, in the order of registration.
  virtual std::string contents(const TempDir& dir) = 0;
  // The failed logins the store counts, "name count" a line, by name.
  virtual std::string failure_counts(const TempDir& dir) = 0;
  // Moves the last failed login of name seconds back, as that much time
  // passing would.
  virtual void age_failures(const TempDir& dir, const std::string& name, int seconds) = 0;
  // How to run the program on this store.
  virtual RunOptions options() const = 0;
};

// The users file in the test's directory.
std::unique_ptr<TestStore> file_store();
// A fresh database on the tests' own PostgreSQL server at every seed().
std::unique_ptr<TestStore> database_store();

// Both, for tables that run against each.
std::vector<std::unique_ptr<TestStore>> both_stores();
