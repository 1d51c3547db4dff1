// The accounts in a PostgreSQL database, for agencies whose terminals are on
// more than one machine. Every command is one conditional statement, so that
// two terminals never undo each other and no transaction is held open while
// a person types; look-ups read one account by name through its unique
// index, never the whole table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "accounts/account_store.h"

struct pg_conn;
struct pg_result;

class DatabaseStore : public AccountStore {
 public:
  // conninfo is a libpq connection string or URI.
  explicit DatabaseStore(std::string conninfo);
  ~DatabaseStore() override;
  DatabaseStore(const DatabaseStore&) = delete;
  DatabaseStore& operator=(const DatabaseStore&) = delete;

  // Connects, within a few seconds, and makes the table when it is missing.
  // false, said on standard error in one line, when that cannot be done.
  bool open();

  Found find(std::string_view name, userprofile& account) override;
  Change add(const userprofile& account) override;
  Change book(std::string_view name, std::string_view place, float price, int32_t count) override;
  Change cancel(std::string_view name, const std::vector<std::string_view>& tour_codes, userprofile& before) override;
  Change set_password(std::string_view name, std::string_view verified, std::string_view token) override;
  // Each change was stored as it was made: nothing to write back.
  void rewrite() override {}
  Change replace_clear_password(std::string_view name, std::string_view clear, std::string_view token) override;

  // Adds every one of accounts whose name is free, the first of each name,
  // in their order, in one transaction sent in bulk; added says how many.
  // false, the reason in why, when it could not be done: nothing was added.
  // REQUIRES: every password is a token, and no text holds a NUL byte.
  bool import_accounts(const std::vector<const userprofile*>& accounts, long& added, std::string& why);
  // Hands every account to each, in the order of registration, one row at a
  // time. false, the reason in why, when they could not all be read.
  bool export_accounts(const std::function<void(const userprofile&)>& each, std::string& why);

  // Whether the database can hold text: it ends its texts at a NUL byte.
  static bool can_hold(std::string_view text) { return text.find('\0') == std::string_view::npos; }

  Change reset_password(std::string_view name, std::string_view token) override;
  // One aggregate query: the rows never leave the server.
  // REQUIRES: places are tour codes, letters only.
  bool tally_bookings(const std::vector<std::string_view>& places, std::vector<BookingTally>& tallies) override;
  // A database whose text is UTF-8 refuses other bytes; SQL_ASCII keeps any.
  bool needs_utf8_names() const override { return utf8_names_; }

 private:
  struct Statement;
  class Result;

  bool connect(std::string& why);
  // Whether there is a connection, made anew when there was none or it broke.
  bool connected(std::string& why);
  // What a change whose statement changed nothing did: kDone when an earlier
  // try's commit went unanswered (lost) and the account name now holds what
  // the change stores, kRefused otherwise.
  Change made_anyway(bool lost, std::string_view name, const std::function<bool(const userprofile&)>& holds_change);
  // Runs a statement, again after a short wait when the server asks for it
  // (serialization failure, deadlock) or the connection was lost; null,
  // said on standard error, when it cannot be run. lost is set when the
  // connection was lost on the way, so that a statement that may have been
  // made already can be checked for.
  Result run(const Statement& statement, bool* lost = nullptr);
  enum class Outcome { kDone, kAgain, kRefused, kLost, kNoAnswer };
  // One try at a statement; committing is set once its commit was sent.
  Outcome try_once(const Statement& statement, const std::vector<const char*>& values, pg_result*& result,
                   bool& committing, std::string& why);
  // Sends one statement and waits a bounded time for its result; answered
  // is false, and the connection dropped, when the server did not answer.
  pg_result* execute(const char* sql, const std::vector<const char*>& values, bool& answered);
  // One try at the import's transaction; again says whether another may
  // succeed where this one failed.
  bool send_import(const std::vector<const userprofile*>& accounts, long& added, bool& again, std::string& why);

  std::string conninfo_;
  pg_conn* conn_ = nullptr;
  bool utf8_names_ = false;

  // Whether the database can hold name, so that an account may have it.
  bool can_hold_name(std::string_view name) const { return can_hold(name) && (!utf8_names_ || is_utf8(name)); }
};
