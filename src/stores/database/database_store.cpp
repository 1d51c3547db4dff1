#include "stores/database/database_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "stores/database/conninfo.h"

namespace {

// A statement the server refused for a passing reason, or one whose
// connection was lost, is tried again after these waits.
constexpr int kBackoffMs[] = {20, 100, 400};
// Each statement touches one account; a server that has not answered in
// this long is stuck or cut off, and the client is told so rather than
// left waiting.
constexpr int kAnswerMs = 10000;
// A connection attempt that fails slower than this ran into its timeout:
// the server cannot be reached, and another attempt would only wait as long.
constexpr int kSlowConnectMs = 2000;

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS zandorik_accounts ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    // What the users file's reader would refuse stays out: empty or
    // over-long texts, and blanks or line breaks, which would split them.
    " name text NOT NULL UNIQUE CHECK (octet_length(name) BETWEEN 1 AND 99 AND name !~ '[ \\t\\n]'),"
    " password text NOT NULL CHECK (octet_length(password) BETWEEN 1 AND 99 AND password !~ '[ \\t\\n]'),"
    " place text NOT NULL CHECK (octet_length(place) BETWEEN 1 AND 99 AND place !~ '[ \\t\\n]'),"
    " price real NOT NULL,"
    " count integer NOT NULL)";

// libpq's messages end in a line break and may hold several lines.
std::string one_line(const char* message) {
  std::string line;
  for (const char* c = message ? message : ""; *c != '\0'; ++c) {
    bool space = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line.push_back(space ? ' ' : *c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A price as PostgreSQL reads a real back to the same float.
std::string price_text(float price) {
  if (std::isnan(price)) return "NaN";
  if (std::isinf(price)) return price > 0 ? "Infinity" : "-Infinity";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(price));
  return text;
}

std::string count_text(int32_t count) { return std::to_string(count); }

// The tour codes as a PostgreSQL array.
std::string tour_code_array(const std::vector<std::string_view>& tour_codes) {
  std::string array = "{";
  for (std::string_view code : tour_codes) {
    if (array.size() > 1) array += ',';
    array += code;
  }
  return array + "}";
}

bool holds_nul(std::string_view text) { return !DatabaseStore::can_hold(text); }

bool is_transient(const char* sqlstate) {
  return sqlstate != nullptr && (std::strcmp(sqlstate, "40001") == 0 || std::strcmp(sqlstate, "40P01") == 0);
}

bool is_read_only(const char* sqlstate) { return sqlstate != nullptr && std::strcmp(sqlstate, "25006") == 0; }

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The password, place, price and count of an account, in that order from
// column first of a row.
void read_fields(const PGresult* result, int row, int first, userprofile& account) {
  account.user_password = PQgetvalue(result, row, first);
  account.user_place = PQgetvalue(result, row, first + 1);
  account.ticket_price = std::strtof(PQgetvalue(result, row, first + 2), nullptr);
  account.user_numtick = static_cast<int32_t>(std::strtol(PQgetvalue(result, row, first + 3), nullptr, 10));
}

// COPY's text form: a backslash, tab or line break in a field is escaped.
void append_copy_field(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

bool is_conninfo_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The passwords that a connection string may hold, read leniently, since it
// may be one that libpq cannot read: the values of "password" keys, in the
// key/value form or a URI's query, and the password of a URI's user part.
std::vector<std::string> password_candidates(std::string_view conninfo) {
  std::vector<std::string> found;
  for (std::size_t at = conninfo.find("password"); at != std::string_view::npos;
       at = conninfo.find("password", at + 1)) {
    std::size_t i = at + 8;
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    if (i == conninfo.size() || conninfo[i] != '=') continue;
    ++i;
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    std::string value;
    if (i < conninfo.size() && conninfo[i] == '\'') {
      for (++i; i < conninfo.size() && conninfo[i] != '\''; ++i) {
        if (conninfo[i] == '\\' && i + 1 < conninfo.size()) ++i;
        value.push_back(conninfo[i]);
      }
    } else {
      while (i < conninfo.size() && !is_conninfo_blank(conninfo[i]) && conninfo[i] != '&')
        value.push_back(conninfo[i++]);
    }
    if (!value.empty()) found.push_back(value);
  }
  const std::size_t scheme = conninfo.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view rest = conninfo.substr(scheme + 3);
    const std::size_t at = rest.find('@');
    const std::size_t colon = rest.find(':');
    if (at != std::string_view::npos && colon < at && rest.find('/') > at)
      found.emplace_back(rest.substr(colon + 1, at - colon - 1));
  }
  return found;
}

// Whether word is a key that conninfo sets: at its start or after a blank,
// "?" or "&", and followed by "=", blanks allowed before it.
bool is_key_of(std::string_view conninfo, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = conninfo.find(word); at != std::string_view::npos; at = conninfo.find(word, at + 1)) {
    const char before = at == 0 ? ' ' : conninfo[at - 1];
    if (!is_conninfo_blank(before) && before != '?' && before != '&') continue;
    std::size_t i = at + word.size();
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    if (i < conninfo.size() && conninfo[i] == '=') return true;
  }
  return false;
}

// libpq's message on a connection string quotes parts of it, which may hold
// a password. A quoted part that holds one is shown as "...". So is any
// other quoted part of a string libpq could not read, which may be a
// password whose key was mistyped, unless it is a key of the string, as in
// an unknown option, or punctuation that the message names.
std::string masked(const std::string& message, std::string_view conninfo, bool unreadable) {
  const std::vector<std::string> passwords = password_candidates(conninfo);
  std::string out;
  std::size_t i = 0;
  for (std::size_t open; (open = message.find('"', i)) != std::string::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = message.substr(open + 1, close - open - 1);
    bool hide = false;
    for (const std::string& password : passwords) hide = hide || quoted.find(password) != std::string::npos;
    const bool punctuation = quoted.size() == 1 && std::strchr("=[]:/@?&", quoted[0]) != nullptr;
    if (unreadable && !punctuation && !is_key_of(conninfo, quoted)) hide = true;
    out += message.substr(i, open - i);
    out += '"';
    out += hide ? "..." : quoted;
    out += '"';
    i = close + 1;
  }
  return out + message.substr(i);
}

}  // namespace

struct DatabaseStore::Statement {
  const char* sql;
  std::vector<std::string> params;
  bool change = false;  // whether it writes, and so runs in a transaction of its own
};

class DatabaseStore::Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&&) = delete;
  ~Result() { PQclear(result_); }
  explicit operator bool() const { return result_ != nullptr; }
  int rows() const { return PQntuples(result_); }
  const char* at(int row, int column) const { return PQgetvalue(result_, row, column); }
  long number(int row, int column) const { return std::strtol(at(row, column), nullptr, 10); }
  long changed() const { return std::strtol(PQcmdTuples(result_), nullptr, 10); }
  const PGresult* get() const { return result_; }

 private:
  PGresult* result_;
};

DatabaseStore::DatabaseStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

DatabaseStore::~DatabaseStore() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool DatabaseStore::connect(std::string& why) {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  char* unreadable = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), &unreadable);
  if (options == nullptr) {
    why = "ZANDORIK_DATABASE cannot be read: " +
          (unreadable != nullptr ? masked(one_line(unreadable), conninfo_, true) : std::string("out of memory"));
    PQfreemem(unreadable);
    return false;
  }
  PQconninfoFree(options);
  // Before the connection string, so that one that sets them wins. A server
  // reached over the network must prove who it is, as it holds every
  // account; libpq ignores sslmode on a Unix socket. PGSSLMODE, when set,
  // is the administrator's choice.
  const char* const ssl_mode = std::getenv("PGSSLMODE") == nullptr ? "verify-full" : nullptr;
  // Data sent to a server cut off by the network is given up after 10 s,
  // not after the system's quarter of an hour.
  const char* const keys[] = {
      "connect_timeout", "tcp_user_timeout", "application_name", "sslmode", "target_session_attrs", "dbname", nullptr};
  const char* values[] = {"5", "10000", "zandorik", ssl_mode, session_attrs_for(conninfo_), conninfo_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    why = conn_ != nullptr ? masked(one_line(PQerrorMessage(conn_)), conninfo_, false) : "out of memory";
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    return false;
  }
  // Without a conversion to a server encoding that takes any byte, the
  // server checks every text as UTF-8.
  const char* server = PQparameterStatus(conn_, "server_encoding");
  const char* client = PQparameterStatus(conn_, "client_encoding");
  utf8_names_ = server != nullptr && client != nullptr && std::strcmp(server, "SQL_ASCII") != 0 &&
                std::strcmp(client, "UTF8") == 0;
  // The server's notices, such as a table that exists already, are no news.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  return true;
}

bool DatabaseStore::connected(std::string& why) {
  return (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) || connect(why);
}

bool DatabaseStore::open() {
  std::string why;
  if (!connect(why)) {
    std::fprintf(stderr, "zandorik: cannot connect to the accounts database (%s)\n", why.c_str());
    return false;
  }
  // A program whose role may only read and write the table, as a careful
  // administrator sets it up, may not create anything: ask first.
  PGresult* found = PQexec(conn_, "SELECT to_regclass('zandorik_accounts') IS NOT NULL");
  const bool exists = PQresultStatus(found) == PGRES_TUPLES_OK && PQntuples(found) == 1 &&
                      std::strcmp(PQgetvalue(found, 0, 0), "t") == 0;
  PQclear(found);
  if (exists) return true;
  for (int attempt = 0;; ++attempt) {
    PGresult* made = PQexec(conn_, kCreateTable);
    ExecStatusType status = PQresultStatus(made);
    const char* state = PQresultErrorField(made, PG_DIAG_SQLSTATE);
    // Another program made it at the same moment: it is there either way.
    bool there = status == PGRES_COMMAND_OK ||
                 (state != nullptr && (std::strcmp(state, "42P07") == 0 || std::strcmp(state, "23505") == 0));
    if (!there) why = one_line(PQresultErrorMessage(made));
    PQclear(made);
    if (there) return true;
    if (attempt == 2) break;
    wait_ms(kBackoffMs[attempt]);
  }
  std::fprintf(stderr, "zandorik: cannot make the accounts table (%s)\n", why.c_str());
  return false;
}

DatabaseStore::Result DatabaseStore::run(const Statement& statement, bool* lost) {
  std::vector<const char*> values;
  for (const std::string& param : statement.params) values.push_back(param.c_str());
  std::string why = "not connected";
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (attempt > static_cast<int>(std::size(kBackoffMs))) break;
      wait_ms(kBackoffMs[attempt - 1]);
    }
    // The command after a server went away connects again.
    const auto start = std::chrono::steady_clock::now();
    if (!connected(why)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kSlowConnectMs)) break;
      continue;
    }
    PGresult* result = nullptr;
    bool committing = false;
    const Outcome outcome = try_once(statement, values, result, committing, why);
    if (outcome == Outcome::kDone) return Result(result);
    // Only a commit that went unanswered may have been made all the same.
    if (committing && (outcome == Outcome::kLost || outcome == Outcome::kNoAnswer) && lost != nullptr) *lost = true;
    if (outcome == Outcome::kRefused) {
      // Reached, but refused: a name a UTF8 database cannot hold, say.
      std::fprintf(stderr, "zandorik: the accounts database refused the request (%s)\n", why.c_str());
      return Result(nullptr);
    }
    if (outcome == Outcome::kNoAnswer) break;
  }
  std::fprintf(stderr, "zandorik: the accounts database cannot be reached (%s)\n", why.c_str());
  return Result(nullptr);
}

// A change runs inside its own transaction, committed only once its result
// is in: a connection dropped before the commit, even one whose server
// wakes up later and reads what was sent, then changes nothing.
DatabaseStore::Outcome DatabaseStore::try_once(const Statement& statement, const std::vector<const char*>& values,
                                               PGresult*& result, bool& committing, std::string& why) {
  auto failed = [&](PGresult* failure, bool answered) {
    if (!answered) {
      why = "no answer within " + std::to_string(kAnswerMs / 1000) + " s";
      return Outcome::kNoAnswer;
    }
    why = one_line(failure != nullptr ? PQresultErrorMessage(failure) : PQerrorMessage(conn_));
    const bool transient = is_transient(PQresultErrorField(failure, PG_DIAG_SQLSTATE));
    const bool read_only = is_read_only(PQresultErrorField(failure, PG_DIAG_SQLSTATE));
    PQclear(failure);
    // A standby, or a primary fenced off after a failover, takes no change
    // on this connection: a new one may find the host that does.
    if (read_only) {
      PQfinish(conn_);
      conn_ = nullptr;
      return Outcome::kLost;
    }
    if (PQstatus(conn_) != CONNECTION_OK) return Outcome::kLost;
    if (statement.change && !committing) {
      bool ended = true;
      PQclear(execute("ROLLBACK", {}, ended));
    }
    return transient ? Outcome::kAgain : Outcome::kRefused;
  };
  auto step = [&](const char* sql, const std::vector<const char*>& params, PGresult*& out) {
    bool answered = true;
    out = execute(sql, params, answered);
    const ExecStatusType status = PQresultStatus(out);
    if (answered && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return Outcome::kDone;
    Outcome outcome = failed(out, answered);
    out = nullptr;
    return outcome;
  };
  PGresult* begun = nullptr;
  if (statement.change) {
    const Outcome outcome = step("BEGIN", {}, begun);
    if (outcome != Outcome::kDone) return outcome;
    PQclear(begun);
  }
  const Outcome outcome = step(statement.sql, values, result);
  if (outcome != Outcome::kDone || !statement.change) return outcome;
  committing = true;
  PGresult* committed = nullptr;
  const Outcome commit = step("COMMIT", {}, committed);
  PQclear(committed);
  if (commit != Outcome::kDone) {
    PQclear(result);
    result = nullptr;
  }
  return commit;
}

PGresult* DatabaseStore::execute(const char* sql, const std::vector<const char*>& values, bool& answered) {
  if (PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) != 1)
    return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  PGresult* first = nullptr;
  for (;;) {
    while (!PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) return first;
      if (first == nullptr) {
        first = result;
      } else {
        PQclear(result);
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (left.count() <= 0 || poll(&socket, 1, static_cast<int>(left.count())) == 0) {
      PQclear(first);
      // Nothing more is to be read from it, and a stuck server may never
      // take a cancel request either.
      PQfinish(conn_);
      conn_ = nullptr;
      answered = false;
      return nullptr;
    }
    // A broken connection leaves an error result to be taken above.
    if (PQconsumeInput(conn_) != 1 && PQisBusy(conn_)) return first;
  }
}

Found DatabaseStore::find(std::string_view name, userprofile& account) {
  // No account can hold such a name, since the database cannot.
  if (!can_hold_name(name)) return Found::kNo;
  Result found =
      run({"SELECT password, place, price, count FROM zandorik_accounts WHERE name = $1", {std::string(name)}});
  if (!found) return Found::kUnreachable;
  if (found.rows() == 0) return Found::kNo;
  account.user_fname = name;
  read_fields(found.get(), 0, 0, account);
  return Found::kYes;
}

Change DatabaseStore::made_anyway(bool lost, std::string_view name,
                                  const std::function<bool(const userprofile&)>& holds_change) {
  userprofile there;
  if (lost && find(name, there) == Found::kYes && holds_change(there)) return Change::kDone;
  return Change::kRefused;
}

Change DatabaseStore::add(const userprofile& account) {
  if (holds_nul(account.user_fname)) return Change::kRefused;
  bool lost = false;
  Result added = run({"INSERT INTO zandorik_accounts (name, password, place, price, count) "
                      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING",
                      {account.user_fname.str(), account.user_password.str(), account.user_place.str(),
                       price_text(account.ticket_price), count_text(account.user_numtick)},
                      true},
                     &lost);
  if (!added) return Change::kUnreachable;
  if (added.changed() == 1) return Change::kDone;
  // The name may be taken by this very insertion, which its token, made for
  // it alone, would tell.
  return made_anyway(lost, account.user_fname,
                     [&](const userprofile& there) { return there.user_password == account.user_password; });
}

Change DatabaseStore::book(std::string_view name, std::string_view place, float price, int32_t count) {
  bool lost = false;
  Result booked = run({"WITH account AS (SELECT id, price FROM zandorik_accounts WHERE name = $1 FOR UPDATE),"
                       " booked AS (UPDATE zandorik_accounts a SET place = $2, price = $3, count = $4"
                       "  FROM account WHERE a.id = account.id AND account.price = 0 RETURNING a.id)"
                       " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM booked)",
                       {std::string(name), std::string(place), price_text(price), count_text(count)},
                       true},
                      &lost);
  if (!booked) return Change::kUnreachable;
  if (booked.number(0, 0) == 0) return Change::kNoAccount;
  if (booked.number(0, 1) == 1) return Change::kDone;
  return made_anyway(lost, name, [&](const userprofile& there) {
    return there.user_place == place && there.ticket_price == price && there.user_numtick == count;
  });
}

Change DatabaseStore::cancel(std::string_view name, const std::vector<std::string_view>& tour_codes,
                             userprofile& before) {
  Result cleared =
      run({"WITH account AS (SELECT id, place, price, count FROM zandorik_accounts"
           "  WHERE name = $1 FOR UPDATE),"
           " cleared AS (UPDATE zandorik_accounts a SET place = 'N/A', price = 0, count = 0"
           "  FROM account WHERE a.id = account.id AND account.place = ANY ($2::text[]) RETURNING a.id)"
           " SELECT place, price, count, (SELECT count(*) FROM cleared) FROM account",
           {std::string(name), tour_code_array(tour_codes)},
           true});
  if (!cleared) return Change::kUnreachable;
  if (cleared.rows() == 0) return Change::kNoAccount;
  if (cleared.number(0, 3) == 0) return Change::kRefused;
  before.user_fname = name;
  before.user_place = cleared.at(0, 0);
  before.ticket_price = std::strtof(cleared.at(0, 1), nullptr);
  before.user_numtick = static_cast<int32_t>(cleared.number(0, 2));
  return Change::kDone;
}

Change DatabaseStore::set_password(std::string_view name, std::string_view verified, std::string_view token) {
  bool lost = false;
  Result changed = run({"WITH account AS (SELECT id, password FROM zandorik_accounts WHERE name = $1 FOR UPDATE),"
                        " changed AS (UPDATE zandorik_accounts a SET password = $3"
                        "  FROM account WHERE a.id = account.id AND account.password = $2 RETURNING a.id)"
                        " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM changed)",
                        {std::string(name), std::string(verified), std::string(token)},
                        true},
                       &lost);
  if (!changed) return Change::kUnreachable;
  if (changed.number(0, 0) == 0) return Change::kNoAccount;
  if (changed.number(0, 1) == 1) return Change::kDone;
  return made_anyway(lost, name, [&](const userprofile& there) { return there.user_password == token; });
}

Change DatabaseStore::replace_clear_password(std::string_view name, std::string_view clear, std::string_view token) {
  // Neither can be in the table, and cut at its NUL byte either might match
  // another password.
  if (holds_nul(name) || holds_nul(clear)) return Change::kRefused;
  bool lost = false;
  Result replaced = run({"UPDATE zandorik_accounts SET password = $3 WHERE name = $1 AND password = $2",
                         {std::string(name), std::string(clear), std::string(token)},
                         true},
                        &lost);
  if (!replaced) return Change::kUnreachable;
  if (replaced.changed() == 1) return Change::kDone;
  return made_anyway(lost, name, [&](const userprofile& there) { return there.user_password == token; });
}

bool DatabaseStore::import_accounts(const std::vector<const userprofile*>& accounts, long& added, std::string& why) {
  for (int attempt = 0;; ++attempt) {
    bool again = false;
    added = 0;
    if (send_import(accounts, added, again, why)) return true;
    if (!again || attempt == static_cast<int>(std::size(kBackoffMs))) return false;
    wait_ms(kBackoffMs[attempt]);
  }
}

bool DatabaseStore::send_import(const std::vector<const userprofile*>& accounts, long& added, bool& again,
                                std::string& why) {
  if (!connected(why)) {
    again = true;
    return false;
  }
  // A failed step ends the transaction; only a passing refusal or a lost
  // connection is worth another try.
  auto failed = [&](PGresult* result) {
    why = one_line(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    again = is_transient(PQresultErrorField(result, PG_DIAG_SQLSTATE)) || PQstatus(conn_) != CONNECTION_OK;
    PQclear(result);
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
    return false;
  };
  auto step = [&](const char* sql, ExecStatusType wanted) {
    PGresult* result = PQexec(conn_, sql);
    if (PQresultStatus(result) != wanted) return failed(result);
    PQclear(result);
    return true;
  };
  if (!step("BEGIN", PGRES_COMMAND_OK) ||
      !step("CREATE TEMPORARY TABLE zandorik_import (ord bigint, name text, password text, place text,"
            " price real, count integer) ON COMMIT DROP",
            PGRES_COMMAND_OK) ||
      !step("COPY zandorik_import FROM STDIN", PGRES_COPY_IN))
    return false;
  // In batches of about a MiB: a million accounts go in a few hundred
  // messages, not a million round trips.
  std::string batch;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const userprofile& r = *accounts[i];
    batch += std::to_string(i) + '\t';
    append_copy_field(batch, r.user_fname);
    batch += '\t';
    append_copy_field(batch, r.user_password);
    batch += '\t';
    append_copy_field(batch, r.user_place);
    batch += '\t' + price_text(r.ticket_price) + '\t' + count_text(r.user_numtick) + '\n';
    if (batch.size() >= (1u << 20) || i + 1 == accounts.size()) {
      if (PQputCopyData(conn_, batch.data(), static_cast<int>(batch.size())) != 1) return failed(nullptr);
      batch.clear();
    }
  }
  if (PQputCopyEnd(conn_, nullptr) != 1) return failed(nullptr);
  PGresult* copied = PQgetResult(conn_);
  if (PQresultStatus(copied) != PGRES_COMMAND_OK) {
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    return failed(copied);
  }
  PQclear(copied);
  while (PGresult* more = PQgetResult(conn_)) PQclear(more);
  // The first account of each name, in file order, where the name is free.
  PGresult* inserted = PQexec(conn_,
                              "INSERT INTO zandorik_accounts (name, password, place, price, count)"
                              " SELECT name, password, place, price, count FROM"
                              " (SELECT DISTINCT ON (name) * FROM zandorik_import ORDER BY name, ord) first"
                              " ORDER BY ord ON CONFLICT (name) DO NOTHING");
  if (PQresultStatus(inserted) != PGRES_COMMAND_OK) return failed(inserted);
  added = std::strtol(PQcmdTuples(inserted), nullptr, 10);
  PQclear(inserted);
  return step("COMMIT", PGRES_COMMAND_OK);
}

bool DatabaseStore::export_accounts(const std::function<void(const userprofile&)>& each, std::string& why) {
  if (!connected(why)) return false;
  // Row by row, so that a million accounts never sit in memory at once.
  if (PQsendQuery(conn_, "SELECT name, password, place, price, count FROM zandorik_accounts ORDER BY id") != 1 ||
      PQsetSingleRowMode(conn_) != 1) {
    why = one_line(PQerrorMessage(conn_));
    return false;
  }
  bool ok = true;
  while (PGresult* result = PQgetResult(conn_)) {
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE) {
      userprofile r;
      r.user_fname = PQgetvalue(result, 0, 0);
      read_fields(result, 0, 1, r);
      each(r);
    } else if (status != PGRES_TUPLES_OK) {
      why = one_line(PQresultErrorMessage(result));
      ok = false;
    }
    PQclear(result);
  }
  return ok;
}

Change DatabaseStore::reset_password(std::string_view name, std::string_view token) {
  if (!can_hold_name(name)) return Change::kNoAccount;
  // Setting the same token twice changes the same row, so a try whose commit
  // went unanswered and is made again still counts it: no row is no account.
  Result changed = run(
      {"UPDATE zandorik_accounts SET password = $2 WHERE name = $1", {std::string(name), std::string(token)}, true});
  if (!changed) return Change::kUnreachable;
  return changed.changed() == 1 ? Change::kDone : Change::kNoAccount;
}

bool DatabaseStore::tally_bookings(const std::vector<std::string_view>& places, std::vector<BookingTally>& tallies) {
  tallies.assign(places.size(), BookingTally());
  // sum() of a bigint is a numeric, exact however many rows there are.
  Result rows =
      run({"SELECT place, count(*), sum(count::bigint) FROM zandorik_accounts"
           " WHERE place = ANY ($1::text[]) GROUP BY place",
           {tour_code_array(places)}});
  if (!rows) return false;
  for (int row = 0; row < rows.rows(); ++row) {
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (places[i] != rows.at(row, 0)) continue;
      tallies[i].bookings = std::strtoll(rows.at(row, 1), nullptr, 10);
      const char* digits = rows.at(row, 2);
      const bool negative = *digits == '-';
      Int128 sum = 0;
      for (const char* d = digits + negative; *d >= '0' && *d <= '9'; ++d) sum = sum * 10 + (*d - '0');
      tallies[i].tickets = negative ? -sum : sum;
    }
  }
  return true;
}
