#include "stores/database/database_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "stores/database/conninfo.h"

namespace {

using Clock = std::chrono::steady_clock;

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
// The import's statements each work through every row it sends: their bound
// grows with them, by this many rows a millisecond.
constexpr std::size_t kImportRowsPerMs = 20;
// A commit whose outcome is being asked after is still going on: asked again
// after this wait, within the bound.
constexpr int kAskAgainMs = 200;

// No transaction of the program waits for a person, so none needs long: a
// row lock left by a terminal whose connection was cut is taken back by the
// server after the idle limit, and a change waiting for one gives up after
// the lock limit, both well within the client's bound. Set inside each
// transaction, so that they hold through a transaction pooler too.
const char kTransactionLimits[] =
    "SELECT set_config('idle_in_transaction_session_timeout', '3s', true), set_config('lock_timeout', '5s', true)";
// Asked with the first reused statement of each connection: statements may
// be kept prepared only on a connection that is a server session of its
// own, which a pooler's is not.
const char kOwnSession[] = "SELECT pg_backend_pid()";
const char kFindAccount[] = "SELECT password, place, price, count FROM zandorik_accounts WHERE name = $1";

// The name a reused statement is prepared under: from its text alone, so
// that one name never stands for two texts, whichever version of the
// program prepared it.
std::string statement_name(const char* sql) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char* c = sql; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "zandorik_%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// The import's transaction's id once it has written, so that a commit whose
// answer is lost can be asked after. Asked for after the writing, not
// before: a server that may not write then refuses the writing itself.
const char kTransactionId[] = "SELECT txid_current_if_assigned()";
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

// Every column of the table, with what it is and whether it fills itself
// in, and whether name has a unique index of its own; no row when there is
// no such table.
const char kTableShape[] =
    "SELECT c.relkind, a.attname, format_type(a.atttypid, a.atttypmod),"
    " a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '',"
    " EXISTS (SELECT FROM pg_index i JOIN pg_attribute n ON n.attrelid = i.indrelid AND n.attnum = i.indkey[0]"
    "  WHERE i.indrelid = c.oid AND i.indisunique AND i.indimmediate AND i.indnkeyatts = 1 AND i.indpred IS NULL"
    "  AND i.indexprs IS NULL AND n.attname = 'name')"
    " FROM pg_class c LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
    " WHERE c.oid = to_regclass('zandorik_accounts')";

// The columns the program reads and writes, and the types it needs them in.
const struct {
  const char* name;
  const char* types[2];
} kColumns[] = {
    {"id", {"bigint", "integer"}}, {"name", {"text", nullptr}},  {"password", {"text", nullptr}},
    {"place", {"text", nullptr}},  {"price", {"real", nullptr}}, {"count", {"integer", nullptr}},
};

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

// What the server said of a statement it refused, in one line: its severity
// and its primary message, without the detail, which may quote the row with
// its password token.
std::string error_of(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return one_line(PQresultErrorMessage(result));
  return one_line((std::string(severity != nullptr ? severity : "ERROR") + ": " + primary).c_str());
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

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_transient(const char* sqlstate) {
  return sqlstate != nullptr && (std::strcmp(sqlstate, "40001") == 0 || std::strcmp(sqlstate, "40P01") == 0);
}

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Clock::time_point after_ms(long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::string no_answer_within(long ms) { return "no answer within " + std::to_string(ms / 1000) + " s"; }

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

// An account as a row of COPY, first with its number when numbered.
void append_copy_row(std::string& out, bool numbered, std::size_t ord, const userprofile& account) {
  if (numbered) out += std::to_string(ord) + '\t';
  append_copy_field(out, account.user_fname);
  out += '\t';
  append_copy_field(out, account.user_password.spelled().view());
  out += '\t';
  append_copy_field(out, account.user_place);
  out += '\t' + price_text(account.ticket_price) + '\t' + count_text(account.user_numtick) + '\n';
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
// What stands before the last "@" of a URI, after its scheme: a user and a
// password, however libpq read them; empty when conninfo names no user so.
std::string_view uri_user_part(std::string_view conninfo) {
  const std::size_t scheme = conninfo.find("://");
  const std::size_t at = conninfo.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) return {};
  return conninfo.substr(scheme + 3, at - scheme - 3);
}

std::string masked(const std::string& message, std::string_view conninfo, bool unreadable) {
  const std::vector<std::string> passwords = password_candidates(conninfo);
  // A password holding a "/" or "@" ends its part early, and libpq then
  // quotes a piece of it as a port or a host.
  const std::string_view user_part = uri_user_part(conninfo);
  std::string out;
  std::size_t i = 0;
  for (std::size_t open; (open = message.find('"', i)) != std::string::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = message.substr(open + 1, close - open - 1);
    bool hide = false;
    for (const std::string& password : passwords) hide = hide || quoted.find(password) != std::string::npos;
    if (!quoted.empty() && user_part.find(quoted) != std::string_view::npos) hide = true;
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

struct DatabaseStore::Query {
  const char* sql;
  std::vector<const char*> values;
  // One of the dialogue's statements, sent again and again: prepared once a
  // connection and then sent by name, where the connection allows, as
  // planning it anew costs the server more than running it.
  bool reused = false;
};

// A change's one statement. Its last column is its transaction's id, so
// that a commit whose answer is lost can be asked after: in the statement
// itself, as a server that may not write refuses the whole of it first.
struct DatabaseStore::Statement {
  const char* sql;
  std::vector<std::string> params;
};

class DatabaseStore::Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  ~Result() { PQclear(result_); }
  explicit operator bool() const { return result_ != nullptr; }
  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN;
  }
  int rows() const { return PQntuples(result_); }
  int columns() const { return PQnfields(result_); }
  const char* at(int row, int column) const { return PQgetvalue(result_, row, column); }
  bool null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
  long number(int row, int column) const { return std::strtol(at(row, column), nullptr, 10); }
  long changed() const { return std::strtol(PQcmdTuples(result_), nullptr, 10); }
  const PGresult* get() const { return result_; }

 private:
  PGresult* result_ = nullptr;
};

DatabaseStore::DatabaseStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

DatabaseStore::~DatabaseStore() { drop_connection(); }

bool DatabaseStore::connect(std::string& why) {
  drop_connection();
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
    drop_connection();
    return false;
  }
  prepare_connection();
  return true;
}

void DatabaseStore::prepare_connection() {
  // The server's notices, such as a table that exists already, are no news.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // Every wait is polled against a deadline: nothing may block in libpq.
  PQsetnonblocking(conn_, 1);
  // Without a conversion to a server encoding that takes any byte, the
  // server checks every text as UTF-8.
  const char* server = PQparameterStatus(conn_, "server_encoding");
  const char* client = PQparameterStatus(conn_, "client_encoding");
  utf8_ = server != nullptr && client != nullptr && std::strcmp(server, "SQL_ASCII") != 0 &&
          std::strcmp(client, "UTF8") == 0;
}

bool DatabaseStore::connected(std::string& why) {
  return (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) || connect(why);
}

void DatabaseStore::drop_connection() {
  // A stuck server may never read a goodbye, nor take a cancel request.
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  naming_ = Naming::kUnknown;
  prepared_.clear();
}

bool DatabaseStore::flush_within(Deadline deadline) {
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed <= 0) return flushed == 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd socket{PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (left <= 0 || poll(&socket, 1, static_cast<int>(left)) == 0) return false;
    // The server may be waiting for its own output to be read.
    if ((socket.revents & POLLIN) != 0 && PQconsumeInput(conn_) != 1) return false;
  }
}

bool DatabaseStore::readable_within(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  return left > 0 && poll(&socket, 1, static_cast<int>(left)) != 0;
}

DatabaseStore::Outcome DatabaseStore::await_result(Deadline deadline, std::string& why) {
  while (PQisBusy(conn_)) {
    if (!readable_within(deadline)) {
      why = no_answer_within(kAnswerMs);
      drop_connection();
      return Outcome::kNoAnswer;
    }
    // A broken connection leaves an error result to be taken.
    if (PQconsumeInput(conn_) != 1 && PQisBusy(conn_)) return Outcome::kLost;
  }
  return Outcome::kDone;
}

DatabaseStore::Outcome DatabaseStore::exchange(const std::vector<Query>& queries, std::vector<Result>& answers,
                                               Deadline deadline, std::string& why) {
  answers.clear();
  // Each step gives results of its own, in order: a query, the preparing of
  // a reused one the first time this connection sends it, or the question
  // that settles whether this connection may keep prepared statements.
  enum class Step { kQuery, kPrepare, kOwnSession };
  std::vector<Step> steps;
  std::vector<std::string> names(queries.size());  // the name a query goes by, or empty
  bool reused = false;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    reused = reused || queries[i].reused;
    if (queries[i].reused && naming_ == Naming::kByName) {
      names[i] = statement_name(queries[i].sql);
      if (prepared_.count(names[i]) == 0) steps.push_back(Step::kPrepare);
    }
    steps.push_back(Step::kQuery);
  }
  if (reused && naming_ == Naming::kUnknown) steps.push_back(Step::kOwnSession);
  const bool pipelined = steps.size() > 1;
  bool sent = !pipelined || PQenterPipelineMode(conn_) == 1;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    const int count = static_cast<int>(q.values.size());
    if (names[i].empty()) {
      // Alone and without values, as a commit is, one message does: the
      // server has nothing to parse apart, bind or describe.
      if (!pipelined && count == 0) {
        sent = sent && PQsendQuery(conn_, q.sql) == 1;
      } else {
        sent = sent && PQsendQueryParams(conn_, q.sql, count, nullptr, q.values.data(), nullptr, nullptr, 0) == 1;
      }
      continue;
    }
    if (prepared_.count(names[i]) == 0)
      sent = sent && PQsendPrepare(conn_, names[i].c_str(), q.sql, count, nullptr) == 1;
    sent = sent && PQsendQueryPrepared(conn_, names[i].c_str(), count, q.values.data(), nullptr, nullptr, 0) == 1;
  }
  if (!steps.empty() && steps.back() == Step::kOwnSession)
    sent = sent && PQsendQueryParams(conn_, kOwnSession, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  if (sent && pipelined) sent = PQpipelineSync(conn_) == 1;
  if (!sent) {
    why = one_line(PQerrorMessage(conn_));
    drop_connection();
    return Outcome::kLost;
  }
  if (!flush_within(deadline)) {
    why = PQstatus(conn_) == CONNECTION_OK ? no_answer_within(kAnswerMs) : one_line(PQerrorMessage(conn_));
    if (PQstatus(conn_) != CONNECTION_OK) return Outcome::kLost;
    drop_connection();
    return Outcome::kNoAnswer;
  }
  std::vector<Result> replies;  // each step's first result
  std::size_t ended = 0;        // steps whose every result is in
  while (PQstatus(conn_) == CONNECTION_OK) {
    const Outcome waited = await_result(deadline, why);
    if (waited == Outcome::kNoAnswer) return waited;
    if (waited == Outcome::kLost) break;
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) {
      // Alone, a query's end is the end; in a pipeline, the sync's is.
      if (!pipelined || ++ended > steps.size()) break;
      continue;
    }
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    // A step's first result is its answer; COPY's start has no end here.
    if (replies.size() == ended) {
      replies.emplace_back(result);
    } else {
      PQclear(result);
    }
    if (!replies.empty() && PQresultStatus(replies.back().get()) == PGRES_COPY_IN) break;
  }
  // A connection that breaks once every step has ended, before the sync,
  // leaves one result more than there are steps: it is judged, but it is
  // no step's.
  const std::size_t stepped = std::min(replies.size(), steps.size());
  // Learnt before the answers are judged, which may drop the connection
  // these facts are about.
  for (std::size_t i = 0, query = 0; i < stepped; ++i) {
    if (steps[i] == Step::kQuery) {
      ++query;
    } else if (steps[i] == Step::kPrepare && replies[i].ok()) {
      prepared_.insert(names[query]);
    } else if (steps[i] == Step::kOwnSession && replies[i].ok() && replies[i].rows() == 1) {
      // A pooler stands in for the server with a key of its own.
      naming_ = replies[i].number(0, 0) == PQbackendPID(conn_) ? Naming::kByName : Naming::kByText;
    }
  }
  Outcome outcome = judge(replies, steps.size(), why);
  // A statement sent by a name this connection prepared that the server no
  // longer has, or has already, as where a pooler between hands one
  // connection's transactions to several sessions; or one it can no longer
  // run as it was planned, as when a column's collation changed under it.
  // They go by their text from now on. Only where names went: the same
  // codes from a statement's own text, a trigger's, are the server's word.
  const bool named = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
  if (outcome == Outcome::kRefused && named &&
      (refused_state_ == "26000" || refused_state_ == "42P05" || refused_state_ == "0A000")) {
    naming_ = Naming::kByText;
    prepared_.clear();
    outcome = Outcome::kAgain;
  }
  // The server would not say which process serves this session, as where
  // the role may not ask: it cannot be told from a pooler's, so statements
  // go by their text, and what the question's failure undid is tried again.
  std::size_t failed = 0;
  while (failed < stepped && replies[failed].ok()) ++failed;
  if (outcome == Outcome::kRefused && failed < stepped && steps[failed] == Step::kOwnSession) {
    naming_ = Naming::kByText;
    outcome = Outcome::kAgain;
  }
  // A pipeline left with answers unread would hold back every later one.
  if (pipelined && PQstatus(conn_) == CONNECTION_OK && PQexitPipelineMode(conn_) != 1) drop_connection();
  for (std::size_t i = 0; i < stepped; ++i) {
    if (steps[i] == Step::kQuery) answers.push_back(std::move(replies[i]));
  }
  return outcome;
}

DatabaseStore::Outcome DatabaseStore::judge(const std::vector<Result>& answers, std::size_t expected,
                                            std::string& why) {
  for (const Result& answer : answers) {
    if (answer.ok()) continue;
    why = error_of(answer.get());
    const char* state = PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE);
    refused_state_ = state != nullptr ? state : "";
    if (PQstatus(conn_) != CONNECTION_OK) return Outcome::kLost;
    // The server ends the session as it says this, as when an administrator
    // ends it; a pooler between may pass it on and stay connected. The
    // statement was not refused: its connection was lost, and with it
    // perhaps the answer of a commit made.
    const char* severity = PQresultErrorField(answer.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
      drop_connection();
      return Outcome::kLost;
    }
    // A standby, or a primary fenced off after a failover, takes no change
    // on this connection. Where several hosts are named, a new one may find
    // the host that does, so this is tried again; where one is, it is a
    // refusal, and the next command's connection looks again all the same.
    if (refused_state_ == "25006") {
      drop_connection();
      return session_attrs_for(conninfo_) != nullptr ? Outcome::kLost : Outcome::kRefused;
    }
    return is_transient(state) ? Outcome::kAgain : Outcome::kRefused;
  }
  if (answers.size() == expected && PQstatus(conn_) == CONNECTION_OK) return Outcome::kDone;
  why = one_line(PQerrorMessage(conn_));
  if (why.empty()) why = "the connection was lost";
  return Outcome::kLost;
}

bool DatabaseStore::open() {
  std::string why;
  if (!connect(why)) {
    std::fprintf(stderr, "zandorik: cannot connect to the accounts database (%s)\n", why.c_str());
    return false;
  }
  bool missing = false;
  std::string wrong;
  Outcome outcome = check_table(missing, wrong, why);
  // A program whose role may only read and write the table, as a careful
  // administrator sets it up, may not create anything: it is made only
  // when it is not there.
  if (outcome == Outcome::kDone && missing) outcome = make_table(why);
  if (outcome != Outcome::kDone) {
    std::fprintf(stderr, "zandorik: cannot %s the accounts table (%s)\n", missing ? "make" : "read", why.c_str());
    return false;
  }
  if (!wrong.empty()) {
    std::fprintf(stderr, "zandorik: the table zandorik_accounts is not one the program can use (%s)\n", wrong.c_str());
    return false;
  }
  return true;
}

DatabaseStore::Outcome DatabaseStore::check_table(bool& missing, std::string& wrong, std::string& why) {
  std::vector<Result> answers;
  const Outcome outcome = exchange({{kTableShape, {}}}, answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  const Result& shape = answers[0];
  missing = shape.rows() == 0;
  if (missing) return outcome;
  const char kind = *shape.at(0, 0);
  // A view may swallow what is written to it and give none of it back.
  if (kind != 'r' && kind != 'p') {
    wrong = kind == 'v' ? "it is a view, not a table" : "it is not a table";
    return outcome;
  }
  for (const auto& column : kColumns) {
    int row = 0;
    while (row < shape.rows() && std::strcmp(shape.at(row, 1), column.name) != 0) ++row;
    const char* type = row < shape.rows() ? shape.at(row, 2) : nullptr;
    const bool fits = type != nullptr && (std::strcmp(type, column.types[0]) == 0 ||
                                          (column.types[1] != nullptr && std::strcmp(type, column.types[1]) == 0));
    if (fits) continue;
    wrong = type == nullptr ? std::string("no column ") + column.name
                            : std::string("column ") + column.name + " is " + type + ", not " + column.types[0];
    return outcome;
  }
  if (*shape.at(0, 4) != 't') {
    wrong = "no unique index on name alone, checked at once";
    return outcome;
  }
  // Every other column, and id, must fill itself in, as the program gives
  // them no value.
  for (int row = 0; row < shape.rows(); ++row) {
    const char* name = shape.at(row, 1);
    bool given = false;
    for (const auto& column : kColumns)
      given = given || (std::strcmp(name, column.name) == 0 && std::strcmp(name, "id") != 0);
    if (!given && *shape.at(row, 3) == 't') {
      wrong = std::string("column ") + name + " needs a value the program does not give";
      return outcome;
    }
  }
  return outcome;
}

DatabaseStore::Outcome DatabaseStore::make_table(std::string& why) {
  for (int attempt = 0;; ++attempt) {
    std::vector<Result> answers;
    Outcome outcome = exchange({{kCreateTable, {}}}, answers, after_ms(kAnswerMs), why);
    // Another program made it at the same moment: it is there either way.
    if (outcome == Outcome::kRefused && (refused_state_ == "42P07" || refused_state_ == "23505")) return Outcome::kDone;
    if (outcome == Outcome::kDone || outcome == Outcome::kNoAnswer || attempt == 2) return outcome;
    wait_ms(kBackoffMs[attempt]);
    if (!connected(why)) return Outcome::kLost;
  }
}

DatabaseStore::Try DatabaseStore::start_try(int attempt, std::string& why) {
  if (attempt > 0) {
    if (attempt > static_cast<int>(std::size(kBackoffMs))) return Try::kGiveUp;
    wait_ms(kBackoffMs[attempt - 1]);
  }
  // The command after a server went away connects again.
  const auto start = Clock::now();
  if (connected(why)) return Try::kGo;
  return Clock::now() - start > std::chrono::milliseconds(kSlowConnectMs) ? Try::kGiveUp : Try::kAgain;
}

DatabaseStore::Result DatabaseStore::run(const Query& query) {
  std::string why = "not connected";
  for (int attempt = 0;; ++attempt) {
    const Try next = start_try(attempt, why);
    if (next == Try::kGiveUp) break;
    if (next == Try::kAgain) continue;
    std::vector<Result> answers;
    const Outcome outcome = exchange({query}, answers, after_ms(kAnswerMs), why);
    if (outcome == Outcome::kDone) return std::move(answers[0]);
    if (outcome == Outcome::kRefused) {
      std::fprintf(stderr, "zandorik: the accounts database refused the request (%s)\n", why.c_str());
      return Result();
    }
    if (outcome == Outcome::kNoAnswer) break;
  }
  std::fprintf(stderr, "zandorik: the accounts database cannot be reached (%s)\n", why.c_str());
  return Result();
}

DatabaseStore::Outcome DatabaseStore::begin_change(const Statement& statement, std::vector<Result>& answers,
                                                   std::string& xid, std::string& why) {
  std::vector<const char*> values;
  for (const std::string& param : statement.params) values.push_back(param.c_str());
  // The transaction's start goes with the statement, in one round trip; its
  // commit only once the statement has answered, so that a connection
  // dropped before then, even to a server that wakes up later and reads
  // what was sent, changes nothing.
  const Outcome outcome = exchange({{"BEGIN", {}}, {kTransactionLimits, {}, true}, {statement.sql, values, true}},
                                   answers, after_ms(kAnswerMs), why);
  // Each statement gives its transaction's id last, where it gives a row.
  if (outcome == Outcome::kDone && answers[2].rows() > 0) xid = answers[2].at(0, answers[2].columns() - 1);
  if (outcome == Outcome::kAgain || outcome == Outcome::kRefused) {
    std::vector<Result> ended;
    std::string ignored;
    exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), ignored);
  }
  return outcome;
}

Change DatabaseStore::change(const Statement& statement, const Verdict& verdict, const Holds& holds) {
  std::string why = "not connected";
  for (int attempt = 0;; ++attempt) {
    const Try next = start_try(attempt, why);
    if (next == Try::kGiveUp) break;
    if (next == Try::kAgain) continue;
    std::vector<Result> answers;
    std::string xid;
    Outcome outcome = begin_change(statement, answers, xid, why);
    if (outcome == Outcome::kNoAnswer) break;
    if (outcome == Outcome::kRefused) {
      // Reached, but refused: a trigger's error, a database that only reads.
      std::fprintf(stderr, "zandorik: the accounts database refused the request (%s)\n", why.c_str());
      return Change::kNotStored;
    }
    if (outcome != Outcome::kDone) continue;
    const Change found = verdict(answers[2]);
    std::vector<Result> ended;
    if (found != Change::kDone) {
      // Nothing to keep; a rollback that goes astray harms nothing either.
      exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), why);
      return found;
    }
    outcome = exchange({{"COMMIT", {}}}, ended, after_ms(kAnswerMs), why);
    if (outcome == Outcome::kDone) return Change::kDone;
    if (outcome == Outcome::kRefused) {
      std::fprintf(stderr, "zandorik: the accounts database refused the request (%s)\n", why.c_str());
      return Change::kNotStored;
    }
    if (outcome == Outcome::kAgain) continue;
    // The commit was sent and its answer lost: it may have been made.
    const std::string lost = why;
    Committed made = committed(xid, why);
    // A server that lost the transaction, in a crash or a failover to a
    // standby that never had it, may since have given its id to another:
    // what the account holds settles whether this one was made.
    if (made == Committed::kYes && !account_holds(statement.params[0], holds, why)) made = Committed::kUnknown;
    if (made == Committed::kYes) return Change::kDone;
    if (made == Committed::kUnknown) {
      std::fprintf(stderr, "zandorik: the accounts database did not confirm the change (%s; then %s)\n", lost.c_str(),
                   why.c_str());
      return Change::kUnconfirmed;
    }
  }
  std::fprintf(stderr, "zandorik: the accounts database cannot be reached (%s)\n", why.c_str());
  return Change::kUnreachable;
}

bool DatabaseStore::account_holds(const std::string& name, const Holds& holds, std::string& why) {
  std::vector<Result> answers;
  const Outcome outcome = exchange({{kFindAccount, {name.c_str()}, true}}, answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return false;
  if (answers[0].rows() != 1) {
    why = "the account does not hold the change";
    return false;
  }
  userprofile there;
  there.user_fname = name;
  read_fields(answers[0].get(), 0, 0, there);
  if (holds(there)) return true;
  why = "the account does not hold the change";
  return false;
}

DatabaseStore::Committed DatabaseStore::committed(const std::string& xid, std::string& why) {
  const Deadline deadline = after_ms(kAnswerMs);
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    if (!connected(why)) {
      if (Clock::now() - start > std::chrono::milliseconds(kSlowConnectMs)) break;
      wait_ms(kAskAgainMs);
      continue;
    }
    std::vector<Result> answers;
    const Outcome outcome = exchange({{"SELECT txid_status($1)", {xid.c_str()}}}, answers, deadline, why);
    // Refused: a server that never had the transaction, such as a standby
    // promoted before it arrived.
    if (outcome == Outcome::kRefused || outcome == Outcome::kNoAnswer) break;
    if (outcome != Outcome::kDone) {
      wait_ms(kAskAgainMs);
      continue;
    }
    const char* status = answers[0].null(0, 0) ? "" : answers[0].at(0, 0);
    if (std::strcmp(status, "committed") == 0) return Committed::kYes;
    if (std::strcmp(status, "aborted") == 0) return Committed::kNo;
    if (std::strcmp(status, "in progress") != 0) {
      why = "the server no longer knows the transaction";
      break;
    }
    // A transaction cut off from its client ends at the idle limit.
    why = "the transaction was still open";
    wait_ms(kAskAgainMs);
  }
  return Committed::kUnknown;
}

std::string DatabaseStore::name_param(std::string_view name) const {
  if (utf8_ && name.size() == kMaxField) name = whole_characters(name);
  return std::string(name);
}

Found DatabaseStore::find(std::string_view name, userprofile& account) {
  const std::string key = name_param(name);
  // No account can hold such a name, since the database cannot.
  if (!can_hold_name(key)) return Found::kNo;
  Result found = run({kFindAccount, {key.c_str()}, true});
  if (!found) return Found::kUnreachable;
  if (found.rows() == 0) return Found::kNo;
  account.user_fname = name;
  read_fields(found.get(), 0, 0, account);
  return Found::kYes;
}

Change DatabaseStore::add(const userprofile& account) {
  if (holds_nul(account.user_fname)) return Change::kRefused;
  return change(
      {"INSERT INTO zandorik_accounts (name, password, place, price, count) "
       "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING txid_current()",
       {name_param(account.user_fname), account.user_password.str(), account.user_place.str(),
        price_text(account.ticket_price), count_text(account.user_numtick)}},
      [](const Result& added) { return added.rows() == 1 ? Change::kDone : Change::kRefused; },
      [&](const userprofile& there) { return there.user_password == account.user_password; });
}

Change DatabaseStore::book(std::string_view name, std::string_view place, float price, int32_t count) {
  return change(
      {"WITH account AS (SELECT id, price FROM zandorik_accounts WHERE name = $1 FOR UPDATE),"
       " booked AS (UPDATE zandorik_accounts a SET place = $2, price = $3, count = $4"
       "  FROM account WHERE a.id = account.id AND account.price = 0 RETURNING a.id)"
       " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM booked), txid_current()",
       {name_param(name), std::string(place), price_text(price), count_text(count)}},
      [](const Result& booked) {
        if (booked.number(0, 0) == 0) return Change::kNoAccount;
        return booked.number(0, 1) == 1 ? Change::kDone : Change::kRefused;
      },
      [&](const userprofile& there) {
        return there.user_place == place && there.ticket_price == price && there.user_numtick == count;
      });
}

Change DatabaseStore::cancel(std::string_view name, const std::vector<std::string_view>& tour_codes,
                             userprofile& before) {
  return change(
      {"WITH account AS (SELECT id, place, price, count FROM zandorik_accounts"
       "  WHERE name = $1 FOR UPDATE),"
       " cleared AS (UPDATE zandorik_accounts a SET place = 'N/A', price = 0, count = 0"
       "  FROM account WHERE a.id = account.id AND account.place = ANY ($2::text[]) RETURNING a.id)"
       " SELECT place, price, count, (SELECT count(*) FROM cleared), txid_current() FROM account",
       {name_param(name), tour_code_array(tour_codes)}},
      [&](const Result& cleared) {
        if (cleared.rows() == 0) return Change::kNoAccount;
        if (cleared.number(0, 3) == 0) return Change::kRefused;
        // What it held, as this very statement cleared it.
        before.user_fname = name;
        before.user_place = cleared.at(0, 0);
        before.ticket_price = std::strtof(cleared.at(0, 1), nullptr);
        before.user_numtick = static_cast<int32_t>(cleared.number(0, 2));
        return Change::kDone;
      },
      [](const userprofile& there) { return there.user_place == "N/A" && there.user_numtick == 0; });
}

Change DatabaseStore::set_password(std::string_view name, std::string_view verified, std::string_view token) {
  return change(
      {"WITH account AS (SELECT id, password FROM zandorik_accounts WHERE name = $1 FOR UPDATE),"
       " changed AS (UPDATE zandorik_accounts a SET password = $3"
       "  FROM account WHERE a.id = account.id AND account.password = $2 RETURNING a.id)"
       " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM changed), txid_current()",
       {name_param(name), std::string(verified), std::string(token)}},
      [](const Result& changed) {
        if (changed.number(0, 0) == 0) return Change::kNoAccount;
        return changed.number(0, 1) == 1 ? Change::kDone : Change::kRefused;
      },
      [&](const userprofile& there) { return there.user_password == token; });
}

const char* DatabaseStore::cannot_hold(const userprofile& account) const {
  const SpelledPassword password = account.user_password.spelled();
  const std::string_view texts[] = {account.user_fname, password.view(), account.user_place};
  for (std::string_view text : texts)
    if (holds_nul(text)) return "a NUL byte";
  if (utf8_) {
    for (std::string_view text : texts)
      if (!is_utf8(text)) return "text that is not UTF-8";
  }
  return nullptr;
}

bool DatabaseStore::import_accounts(const std::vector<const userprofile*>& accounts, long& added, bool& unsure,
                                    std::string& why) {
  unsure = false;
  for (int attempt = 0;; ++attempt) {
    added = 0;
    Outcome outcome = connected(why) ? Outcome::kDone : Outcome::kLost;
    bool empty = false;
    if (outcome == Outcome::kDone) outcome = begin_import(empty, why);
    if (outcome == Outcome::kDone) outcome = add_accounts(accounts, empty, added, why);
    if (outcome == Outcome::kDone) outcome = commit_import(accounts.size(), unsure, why);
    if (outcome == Outcome::kDone) return true;
    if (unsure || outcome == Outcome::kNoAnswer) return false;
    // A failed step ended the transaction; a refusal that is not passing
    // would only come again.
    if (outcome == Outcome::kRefused) return false;
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
      std::vector<Result> ended;
      std::string ignored;
      exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), ignored);
    }
    if (attempt == static_cast<int>(std::size(kBackoffMs))) return false;
    wait_ms(kBackoffMs[attempt]);
  }
}

DatabaseStore::Outcome DatabaseStore::begin_import(bool& empty, std::string& why) {
  std::vector<Result> answers;
  const Outcome outcome =
      exchange({{"BEGIN", {}}, {kTransactionLimits, {}}, {"SELECT NOT EXISTS (SELECT FROM zandorik_accounts)", {}}},
               answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  empty = *answers[2].at(0, 0) == 't';
  return outcome;
}

DatabaseStore::Outcome DatabaseStore::add_accounts(const std::vector<const userprofile*>& accounts, bool empty,
                                                   long& added, std::string& why) {
  std::vector<Result> answers;
  auto run_step = [&](const char* sql) { return exchange({{sql, {}}}, answers, after_ms(kAnswerMs), why); };
  std::unordered_set<std::string_view> names;
  bool distinct = empty;
  for (std::size_t i = 0; distinct && i < accounts.size(); ++i)
    distinct = names.insert(accounts[i]->user_fname.view()).second;
  names = {};
  // Moving an agency in, into an empty table, the rows go in once: about
  // half the work of going through a table of their own.
  if (distinct) {
    Outcome outcome = run_step("SAVEPOINT straight");
    if (outcome == Outcome::kDone) outcome = copy_accounts(accounts, false, why);
    if (outcome == Outcome::kDone) {
      added = static_cast<long>(accounts.size());
      return outcome;
    }
    // A terminal took one of the names meanwhile: the other way skips it.
    if (outcome != Outcome::kRefused || refused_state_ != "23505") return outcome;
    outcome = run_step("ROLLBACK TO SAVEPOINT straight");
    if (outcome != Outcome::kDone) return outcome;
  }
  Outcome outcome = run_step(
      "CREATE TEMPORARY TABLE zandorik_import (ord bigint, name text, password text, place text, price real,"
      " count integer) ON COMMIT DROP");
  if (outcome == Outcome::kDone) outcome = copy_accounts(accounts, true, why);
  if (outcome == Outcome::kDone) outcome = insert_new_accounts(accounts.size(), added, why);
  return outcome;
}

DatabaseStore::Outcome DatabaseStore::copy_accounts(const std::vector<const userprofile*>& accounts, bool numbered,
                                                    std::string& why) {
  std::vector<Result> answers;
  Outcome outcome = exchange({{numbered ? "COPY zandorik_import FROM STDIN"
                                        : "COPY zandorik_accounts (name, password, place, price, count) FROM STDIN",
                               {}}},
                             answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  // In batches of about a MiB: a million accounts go in a few hundred
  // messages, not a million round trips. Each must leave within the bound.
  auto sent = [&](int put) {
    if (put == 1 && flush_within(after_ms(kAnswerMs))) return true;
    why = PQstatus(conn_) == CONNECTION_OK ? no_answer_within(kAnswerMs) : one_line(PQerrorMessage(conn_));
    return false;
  };
  std::string batch;
  bool ok = true;
  for (std::size_t i = 0; ok && i < accounts.size(); ++i) {
    append_copy_row(batch, numbered, i, *accounts[i]);
    if (batch.size() >= (1u << 20) || i + 1 == accounts.size()) {
      ok = sent(PQputCopyData(conn_, batch.data(), static_cast<int>(batch.size())));
      batch.clear();
    }
  }
  ok = ok && sent(PQputCopyEnd(conn_, nullptr));
  if (!ok) {
    if (PQstatus(conn_) != CONNECTION_OK) return Outcome::kLost;
    drop_connection();
    return Outcome::kNoAnswer;
  }
  // The copy's own result, then the end of it.
  const Deadline deadline = after_ms(kAnswerMs + static_cast<long>(accounts.size() / kImportRowsPerMs));
  answers.clear();
  while (PQstatus(conn_) == CONNECTION_OK) {
    const Outcome waited = await_result(deadline, why);
    if (waited == Outcome::kNoAnswer) return waited;
    if (waited == Outcome::kLost) break;
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) break;
    if (answers.empty()) {
      answers.emplace_back(result);
    } else {
      PQclear(result);
    }
  }
  return judge(answers, 1, why);
}

DatabaseStore::Outcome DatabaseStore::insert_new_accounts(std::size_t rows, long& added, std::string& why) {
  std::vector<Result> answers;
  // The first account of each name, in file order, where the name is free:
  // rows go in in that order, and a later one of a name finds it taken.
  const Outcome outcome = exchange({{"INSERT INTO zandorik_accounts (name, password, place, price, count)"
                                     " SELECT name, password, place, price, count FROM zandorik_import"
                                     " ORDER BY ord ON CONFLICT (name) DO NOTHING",
                                     {}}},
                                   answers, after_ms(kAnswerMs + static_cast<long>(rows / kImportRowsPerMs)), why);
  if (outcome == Outcome::kDone) added = answers[0].changed();
  return outcome;
}

DatabaseStore::Outcome DatabaseStore::commit_import(std::size_t rows, bool& unsure, std::string& why) {
  std::vector<Result> answers;
  Outcome outcome = exchange({{kTransactionId, {}}}, answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  const std::string xid = answers[0].at(0, 0);
  outcome = exchange({{"COMMIT", {}}}, answers, after_ms(kAnswerMs + static_cast<long>(rows / kImportRowsPerMs)), why);
  if (outcome != Outcome::kLost && outcome != Outcome::kNoAnswer) return outcome;
  // Without an id the transaction wrote nothing, and lost nothing either.
  if (xid.empty()) return Outcome::kDone;
  // The commit went out and its answer was lost: ask what became of it.
  const std::string lost = why;
  switch (committed(xid, why)) {
    case Committed::kYes:
      return Outcome::kDone;
    case Committed::kNo:
      why = lost;
      return Outcome::kLost;
    case Committed::kUnknown:
      break;
  }
  unsure = true;
  why = lost + "; then " + why;
  return Outcome::kNoAnswer;
}

bool DatabaseStore::export_accounts(const std::function<void(const userprofile&)>& each, std::string& why) {
  if (!connected(why)) return false;
  // Row by row, so that a million accounts never sit in memory at once;
  // the bound is on the silence between rows.
  if (PQsendQuery(conn_, "SELECT name, password, place, price, count FROM zandorik_accounts ORDER BY id") != 1 ||
      PQsetSingleRowMode(conn_) != 1 || !flush_within(after_ms(kAnswerMs))) {
    why = PQstatus(conn_) == CONNECTION_OK ? no_answer_within(kAnswerMs) : one_line(PQerrorMessage(conn_));
    drop_connection();
    return false;
  }
  bool ok = true;
  bool ended = false;
  while (!ended) {
    const Outcome waited = await_result(after_ms(kAnswerMs), why);
    if (waited == Outcome::kNoAnswer) return false;
    if (waited == Outcome::kLost) break;
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) {
      ended = true;
      continue;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE) {
      userprofile r;
      r.user_fname = PQgetvalue(result, 0, 0);
      read_fields(result, 0, 1, r);
      each(r);
    } else if (status != PGRES_TUPLES_OK) {
      why = error_of(result);
      ok = false;
    }
    PQclear(result);
  }
  if (!ended) {
    why = one_line(PQerrorMessage(conn_));
    ok = false;
  }
  return ok;
}

Change DatabaseStore::replace_clear_password(std::string_view name, std::string_view clear, std::string_view token) {
  // Neither can be in the table, and cut at its NUL byte either might match
  // another password.
  if (holds_nul(name) || holds_nul(clear)) return Change::kRefused;
  return change(
      {"UPDATE zandorik_accounts SET password = $3 WHERE name = $1 AND password = $2 RETURNING txid_current()",
       {name_param(name), std::string(clear), std::string(token)}},
      [](const Result& replaced) { return replaced.rows() == 1 ? Change::kDone : Change::kRefused; },
      [&](const userprofile& there) { return there.user_password == token; });
}

Change DatabaseStore::reset_password(std::string_view name, std::string_view token) {
  if (!can_hold_name(name_param(name))) return Change::kNoAccount;
  return change(
      {"UPDATE zandorik_accounts SET password = $2 WHERE name = $1 RETURNING txid_current()",
       {name_param(name), std::string(token)}},
      [](const Result& changed) { return changed.rows() == 1 ? Change::kDone : Change::kNoAccount; },
      [&](const userprofile& there) { return there.user_password == token; });
}

bool DatabaseStore::tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) {
  tallies = BookingTallies();
  tallies.places.assign(places.size(), BookingTally());
  const std::string codes = tour_code_array(places);
  // One statement, so that the tallies and the names are of one moment; the
  // other places as one group, so that no more rows come than places. sum()
  // of a bigint is a numeric, exact however many rows there are.
  Result rows = run(
      {"SELECT CASE WHEN place = ANY ($1::text[]) THEN place END, count(*), sum(count::bigint), NULL::text,"
       " NULL::bigint FROM zandorik_accounts WHERE count >= 0 GROUP BY 1"
       " UNION ALL SELECT NULL, NULL, NULL, name, id FROM zandorik_accounts WHERE count < 0 ORDER BY 5",
       {codes.c_str()}});
  if (!rows) return false;
  for (int row = 0; row < rows.rows(); ++row) {
    if (!rows.null(row, 3)) {
      tallies.negative.emplace_back(rows.at(row, 3));
      continue;
    }
    const auto place = rows.null(row, 0) ? places.end() : std::find(places.begin(), places.end(), rows.at(row, 0));
    BookingTally& tally = place != places.end() ? tallies.places[place - places.begin()] : tallies.other;
    tally.bookings = std::strtoll(rows.at(row, 1), nullptr, 10);
    Int128 sum = 0;
    for (const char* d = rows.at(row, 2); *d >= '0' && *d <= '9'; ++d) sum = sum * 10 + (*d - '0');
    tally.tickets = sum;
  }
  return true;
}
