// The accounts in a PostgreSQL database, for agencies whose terminals are on
// more than one machine. Every command is one conditional statement, so that
// two terminals never undo each other and no transaction is held open while
// a person types; look-ups read one account by name through its unique
// index, never the whole table. No wait for the server is unbounded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "stores/database/session.h"

// A table the program needs, checked at start-up and made when missing.
struct DbTable;

class DatabaseStore : public AccountStore {
 public:
  // conninfo is a libpq connection string or URI.
  explicit DatabaseStore(std::string conninfo);
  ~DatabaseStore() override;
  DatabaseStore(const DatabaseStore&) = delete;
  DatabaseStore& operator=(const DatabaseStore&) = delete;

  // Connects, within a few seconds, makes the table when it is missing and
  // checks that a table found there has the columns, types and unique name
  // the program needs. false, said on standard error in one line, when that
  // cannot be done.
  bool open();

  Found find(std::string_view name, userprofile& account) override;
  Change add(const userprofile& account) override;
  Change book(std::string_view name, std::string_view place, float price, int32_t count) override;
  Change cancel(std::string_view name, const std::vector<std::string_view>& tour_codes, userprofile& before) override;
  Change set_password(std::string_view name, std::string_view verified, std::string_view token) override;
  // Each change was stored as it was made: nothing to write back.
  void rewrite() override {}
  Change replace_by_token(std::string_view name, std::string_view old, std::string_view token) override;
  Change reset_password(std::string_view name, std::string_view token) override;
  // One aggregate query: the rows never leave the server.
  // REQUIRES: places are tour codes, letters only.
  bool tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) override;
  // One INSERT into the history that commits itself.
  bool record(const HistoryEvent& event) override;
  // Read by name through the history's index, row by row.
  bool list_history(std::string_view name, std::string_view since, const EventSink& each) override;
  // From the table of failed logins, by the server's clock.
  bool login_failures(std::string_view name, LoginFailures& failures) override;
  Change count_login_failure(std::string_view name, LoginFailures& failures) override;
  Change clear_login_failures(std::string_view name) override;
  bool count_held_back(int64_t& held) override;
  // One statement: the account and its failed logins.
  Change remove_account(std::string_view name, userprofile& removed) override;
  // A database whose text is UTF-8 refuses other bytes; SQL_ASCII keeps any.
  bool needs_utf8_names() const override { return session_.utf8(); }

  // Why the database cannot hold account (a NUL byte anywhere, or text that
  // is not UTF-8 where the database is UTF8), or nullptr when it can.
  // REQUIRES: open() succeeded.
  const char* cannot_hold(const userprofile& account) const;

  // Adds every one of accounts whose name is free, the first of each name,
  // in their order, in one transaction sent in bulk; added says how many,
  // and there, in order, where in accounts stand those whose name was taken.
  // A connection lost on the way is made again and the import tried again;
  // a commit whose answer was lost is asked after. false, the reason in why,
  // when it could not be done: nothing was added, or, with unsure set, it
  // could not be learnt whether it was.
  // REQUIRES: every password is a token, and cannot_hold() is nullptr for each.
  bool import_accounts(const std::vector<const userprofile*>& accounts, long& added, std::vector<std::size_t>& there,
                       bool& unsure, std::string& why);
  // Hands every account to each, in the order of registration, one row at a
  // time. false, the reason in why, when they could not all be read.
  bool export_accounts(const std::function<void(const userprofile&)>& each, std::string& why);

 private:
  struct Statement;
  // kAlone: made on the server alone, its wait for a synchronous standby
  // given up.
  enum class Committed { kYes, kNo, kUnknown, kAlone };
  // What a change's answered statement did: kDone when it changed the
  // account, another outcome when its condition kept it from doing so.
  using Verdict = std::function<Change(const Result&)>;
  // Whether an account, as the server holds it now, holds what a change
  // stores.
  using Holds = std::function<bool(const userprofile&)>;

  // Whether a try settled the matter, or another, after a short wait, may
  // do better.
  enum class Next { kStop, kAgain };
  // A statement is tried this many times at most.
  static constexpr int kTries = 4;
  // Calls attempt with each try's number, from 0, until it says kStop or
  // tries (at most kTries) were made, waiting longer after each failed try.
  static void with_retries(int tries, const std::function<Next(int)>& attempt);
  // Connects before a try when there is no connection. kAgain when
  // connecting failed fast and another try may do better, kGiveUp when it
  // ran into its timeout and none will.
  enum class Try { kGo, kAgain, kGiveUp };
  Try reach(std::string& why);

  // Runs a statement that changes nothing, again after a short wait when the
  // server asks for it or the connection was lost; an empty result, said on
  // standard error, when it cannot be run.
  Result run(const Query& query);
  // Runs a change in a transaction of its own: the statement, sent with the
  // transaction's start, is committed once its answer is in and verdict
  // finds it did its work. A commit whose answer was lost is asked after on
  // a new connection, and tried again only when it did not take.
  // holds tells, after a lost commit answer, whether the account shows it.
  Change change(const Statement& statement, const Verdict& verdict, const Holds& holds);
  // One try at it, connected: kStop with what the client is told in told,
  // or with told empty when the server cannot be reached.
  Next change_once(const Statement& statement, const Verdict& verdict, const Holds& holds, std::optional<Change>& told,
                   std::string& why);
  // Whether the account named name holds what holds looks for, asked on the
  // connection as it is; false, with why, when it does not or cannot be read.
  bool account_holds(const std::string& name, const Holds& holds, std::string& why);
  // One try at it; xid receives the transaction's id.
  Outcome begin_change(const Statement& statement, std::vector<Result>& answers, std::string& xid, std::string& why);
  // Whether the transaction xid committed, asked within the bound on a
  // connection made anew; a commit of it still waiting for a synchronous
  // standby is made to stop waiting.
  Committed committed(const std::string& xid, std::string& why);
  // Whether a commit of xid waiting for a synchronous standby was there and
  // was told to stop waiting, asked on the connection as it is.
  bool end_standby_wait(const std::string& xid, Deadline deadline);

  // The import's steps, in its one transaction; empty says whether the
  // table holds no account.
  Outcome begin_import(bool& empty, std::string& why);
  // Adds the accounts whose name is free: straight into the table when all
  // of them are, through a table of the rows sent otherwise.
  // held says how many of the rows sent the table then holds as sent,
  // there which did not go in.
  Outcome add_accounts(const std::vector<const userprofile*>& accounts, bool empty, long& added, long& held,
                       std::vector<std::size_t>& there, std::string& why);
  // Sends the rows to a COPY into the import's table, numbered, or into
  // the accounts table.
  Outcome copy_accounts(const std::vector<const userprofile*>& accounts, bool numbered, std::string& why);
  // Sends an "imported" event of each of accounts to a COPY into the history.
  Outcome copy_imported_events(const std::vector<const userprofile*>& accounts, std::string& why);
  // Runs the COPY of sql, sending rows made by row in batches.
  Outcome copy_in(const char* sql, std::size_t rows, const std::function<void(std::string&, std::size_t)>& row,
                  std::string& why);
  // Moves the import's rows whose name is free into the accounts table;
  // added says how many, and held how many of its rows the table then
  // holds as sent, there which did not go in.
  Outcome insert_new_accounts(std::size_t rows, long& added, long& held, std::vector<std::size_t>& there,
                              std::string& why);
  // Commits; a commit whose answer was lost is asked after, and told made
  // only once the table is seen to hold the held rows of accounts as sent;
  // unsure set when that cannot be learnt.
  Outcome commit_import(const std::vector<const userprofile*>& accounts, long held, bool& unsure, std::string& why);
  // Whether the table holds held of accounts as they were sent, name and
  // token alike, asked on a connection made anew if need be; false, with
  // why, when it does not or cannot be read.
  bool import_held(const std::vector<const userprofile*>& accounts, long held, std::string& why);

  // A table's shape among the shapes the start-up read: missing when there
  // is none, wrong saying what keeps the program from using one that is there.
  static void check_table(const DbTable& table, const Result& shapes, bool& missing, std::string& wrong);
  // Makes a table; one that another program made meanwhile will do.
  Outcome make_table(const DbTable& table, std::string& why);

  // How a query streamed: not sent, failed on its way (why says how), or
  // every row handed over.
  enum class Streamed { kUnsent, kFailed, kDone };
  // Sends sql with params on the connected session and hands each row to
  // row as it comes, in single-row mode.
  Streamed stream_rows(const char* sql, const std::vector<const char*>& params,
                       const std::function<void(pg_result*)>& row, std::string& why);

  DbSession session_;

  // Whether the database can hold name, so that an account may have it.
  bool can_hold_name(std::string_view name) const {
    return name.find('\0') == std::string_view::npos && (!session_.utf8() || is_utf8(name));
  }
};
