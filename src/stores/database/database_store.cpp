#include "stores/database/database_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "os/warn.h"
#include "stores/database/conninfo.h"
#include "stores/database/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// A statement the server refused for a passing reason, or one whose
// connection was lost, is tried again after these waits.
constexpr int kBackoffMs[] = {20, 100, 400};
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
const char kFindAccount[] = "SELECT password, place, price, count FROM zandorik_accounts WHERE name = $1";

// The import's transaction's id once it has written, so that a commit whose
// answer is lost can be asked after. Asked for after the writing, not
// before: a server that may not write then refuses the writing itself.
const char kTransactionId[] = "SELECT txid_current_if_assigned()";
// How many of the rows an import sent the accounts table holds as sent,
// name and token alike: in its transaction from the import's own table,
// and after a commit whose answer was lost from the rows sent again. Equal
// counts say the commit was made, as each token's salt is the import's own.
const char kImportHeld[] =
    "SELECT count(*) FROM zandorik_import f JOIN zandorik_accounts a ON a.name = f.name AND a.password = f.password";
const char kImportedHeld[] =
    "SELECT count(*) FROM unnest($1::text[], $2::text[]) AS f(name, password)"
    " JOIN zandorik_accounts a ON a.name = f.name AND a.password = f.password";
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

// The history of the accounts, written in the same statement as each
// change, and read by name in the order of its events.
const char kCreateHistory[] =
    "CREATE TABLE IF NOT EXISTS zandorik_history ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at timestamp with time zone NOT NULL DEFAULT now(),"
    " kind text NOT NULL, name text NOT NULL, place text, count integer, price real,"
    " host text NOT NULL, terminal text NOT NULL, os_user text NOT NULL, pid integer NOT NULL)";
const char kIndexHistory[] = "CREATE INDEX IF NOT EXISTS zandorik_history_name ON zandorik_history (name, id)";

// An event of a login, which changes no account.
const char kRecordEvent[] = "INSERT INTO zandorik_history (kind, name, host, terminal, os_user, pid)";

// The history's fields as HistoryEvent holds them, the time in UTC.
#define ZANDORIK_EVENT_FIELDS                                                                                        \
  "SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), kind, name, coalesce(place, ''),"    \
  " coalesce(count, 0), coalesce(price, 0), host, terminal, os_user, pid FROM zandorik_history"
const char kHistoryOfName[] =
    ZANDORIK_EVENT_FIELDS " WHERE name = $1 AND at >= $2::timestamp AT TIME ZONE 'UTC' ORDER BY id";
const char kHistoryOfAll[] = ZANDORIK_EVENT_FIELDS " WHERE at >= $1::timestamp AT TIME ZONE 'UTC' ORDER BY id";
#undef ZANDORIK_EVENT_FIELDS

// Every column of the tables, each row led by its table's name, with what
// it is and whether it fills itself in, and whether name has a unique index
// of its own; no row of a table that is not there. Both tables in one
// round trip, so that the start-up waits no longer for the second.
const char kTableShape[] =
    "SELECT c.relname, c.relkind, a.attname, format_type(a.atttypid, a.atttypmod),"
    " a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '',"
    " EXISTS (SELECT FROM pg_index i JOIN pg_attribute n ON n.attrelid = i.indrelid AND n.attnum = i.indkey[0]"
    "  WHERE i.indrelid = c.oid AND i.indisunique AND i.indimmediate AND i.indnkeyatts = 1 AND i.indpred IS NULL"
    "  AND i.indexprs IS NULL AND n.attname = 'name')"
    " FROM pg_class c LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
    " WHERE c.oid IN (to_regclass('zandorik_accounts'), to_regclass('zandorik_login_failures'),"
    "  to_regclass('zandorik_history'))";

// The failed logins in a row of each account that has had some, by the
// server's clock, so that every terminal of every machine counts the same.
// A row goes with its account's removal, in the same statement.
const char kCreateFailuresTable[] =
    "CREATE TABLE IF NOT EXISTS zandorik_login_failures ("
    " name text PRIMARY KEY,"
    " failures integer NOT NULL,"
    " last_failure timestamp with time zone NOT NULL)";

// A column the program reads and writes, and the types it needs it in.
struct Column {
  const char* name;
  const char* types[2];
};

const Column kColumns[] = {
    {"id", {"bigint", "integer"}}, {"name", {"text", nullptr}},  {"password", {"text", nullptr}},
    {"place", {"text", nullptr}},  {"price", {"real", nullptr}}, {"count", {"integer", nullptr}},
};

const Column kHistoryColumns[] = {
    {"id", {"bigint", "integer"}},
    {"at", {"timestamp with time zone", nullptr}},
    {"kind", {"text", nullptr}},
    {"name", {"text", nullptr}},
    {"place", {"text", nullptr}},
    {"count", {"integer", nullptr}},
    {"price", {"real", nullptr}},
    {"host", {"text", nullptr}},
    {"terminal", {"text", nullptr}},
    {"os_user", {"text", nullptr}},
    {"pid", {"integer", nullptr}},
};

const Column kFailuresColumns[] = {
    {"name", {"text", nullptr}},
    {"failures", {"integer", "bigint"}},
    {"last_failure", {"timestamp with time zone", nullptr}},
};

}  // namespace

struct DbTable {
  const char* name;
  const char* create;
  const Column* columns;
  std::size_t column_count;
  const char* what;             // as the start-up's messages name it
  bool unique_name = true;      // whether name must have a unique index of its own
  const char* index = nullptr;  // made with it, where it is made
};

namespace {

const DbTable kTables[] = {
    {"zandorik_accounts", kCreateTable, kColumns, std::size(kColumns), "accounts"},
    {"zandorik_login_failures", kCreateFailuresTable, kFailuresColumns, std::size(kFailuresColumns), "login failures"},
    {"zandorik_history", kCreateHistory, kHistoryColumns, std::size(kHistoryColumns), "history", false,
     kIndexHistory},
};

const char kFindFailures[] =
    "SELECT failures, extract(epoch FROM now() - last_failure)::float8 FROM zandorik_login_failures WHERE name = $1";

// Where an event came from, as the last four values of a statement that
// records it: host, terminal, user and process.
void add_origin(std::vector<std::string>& params) {
  const Origin& origin = this_origin();
  params.push_back(origin.host);
  params.push_back(origin.terminal);
  params.push_back(origin.user);
  params.push_back(std::to_string(origin.pid));
}

std::vector<std::string> with_origin(std::vector<std::string> params) {
  add_origin(params);
  return params;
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

// A text as an element of a PostgreSQL array, quoted.
void append_array_element(std::string& array, std::string_view text) {
  array += array.size() > 1 ? ",\"" : "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') array += '\\';
    array += c;
  }
  array += '"';
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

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

}  // namespace

// A change's one statement. Its last column is its transaction's id, so
// that a commit whose answer is lost can be asked after: in the statement
// itself, as a server that may not write refuses the whole of it first.
struct DatabaseStore::Statement {
  const char* sql;
  std::vector<std::string> params;
};

DatabaseStore::DatabaseStore(std::string conninfo) : session_(std::move(conninfo)) {}

DatabaseStore::~DatabaseStore() = default;

bool DatabaseStore::open() {
  std::string why;
  if (!session_.connect(why)) {
    warn("cannot connect to the accounts database (%s)", why.c_str());
    return false;
  }
  std::vector<Result> shapes;
  const Outcome read = session_.exchange({{kTableShape, {}}}, shapes, after_ms(kAnswerMs), why);
  for (const DbTable& table : kTables) {
    bool missing = false;
    std::string wrong;
    Outcome outcome = read;
    if (outcome == Outcome::kDone) check_table(table, shapes[0], missing, wrong);
    // A program whose role may only read and write the table, as a careful
    // administrator sets it up, may not create anything: it is made only
    // when it is not there.
    if (outcome == Outcome::kDone && missing) outcome = make_table(table, why);
    if (outcome != Outcome::kDone) {
      warn("cannot %s the %s table (%s)", missing ? "make" : "read", table.what, why.c_str());
      return false;
    }
    if (!wrong.empty()) {
      warn("the table %s is not one the program can use (%s)", table.name, wrong.c_str());
      return false;
    }
  }
  return true;
}

void DatabaseStore::check_table(const DbTable& table, const Result& shapes, bool& missing, std::string& wrong) {
  // The rows of this table, each without its table's name.
  std::vector<int> rows;
  for (int row = 0; row < shapes.rows(); ++row)
    if (std::strcmp(shapes.at(row, 0), table.name) == 0) rows.push_back(row);
  auto at = [&](std::size_t i, int column) { return shapes.at(rows[i], column + 1); };
  missing = rows.empty();
  if (missing) return;
  const char kind = *at(0, 0);
  // A view may swallow what is written to it and give none of it back.
  if (kind != 'r' && kind != 'p') {
    wrong = kind == 'v' ? "it is a view, not a table" : "it is not a table";
    return;
  }
  const Column* const columns_end = table.columns + table.column_count;
  for (const Column* column_at = table.columns; column_at != columns_end; ++column_at) {
    const Column& column = *column_at;
    std::size_t row = 0;
    while (row < rows.size() && std::strcmp(at(row, 1), column.name) != 0) ++row;
    const char* type = row < rows.size() ? at(row, 2) : nullptr;
    const bool fits = type != nullptr && (std::strcmp(type, column.types[0]) == 0 ||
                                          (column.types[1] != nullptr && std::strcmp(type, column.types[1]) == 0));
    if (fits) continue;
    wrong = type == nullptr ? std::string("no column ") + column.name
                            : std::string("column ") + column.name + " is " + type + ", not " + column.types[0];
    return;
  }
  if (table.unique_name && *at(0, 4) != 't') {
    wrong = "no unique index on name alone, checked at once";
    return;
  }
  // Every other column, and id, must fill itself in, as the program gives
  // them no value.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const char* name = at(row, 1);
    bool given = false;
    for (const Column* column = table.columns; column != columns_end; ++column)
      given = given || (std::strcmp(name, column->name) == 0 && std::strcmp(name, "id") != 0);
    if (!given && *at(row, 3) == 't') {
      wrong = std::string("column ") + name + " needs a value the program does not give";
      return;
    }
  }
}

Outcome DatabaseStore::make_table(const DbTable& table, std::string& why) {
  Outcome outcome = Outcome::kLost;
  with_retries(3, [&](int attempt) {
    if (attempt > 0 && !session_.connected(why)) {
      outcome = Outcome::kLost;
      return Next::kStop;
    }
    std::vector<Result> answers;
    std::vector<Query> queries = {{table.create, {}}};
    if (table.index != nullptr) queries.push_back({table.index, {}});
    outcome = session_.exchange(queries, answers, after_ms(kAnswerMs), why);
    // Another program made it at the same moment: it is there either way.
    const std::string& state = session_.refused_state();
    if (outcome == Outcome::kRefused && (state == "42P07" || state == "23505")) outcome = Outcome::kDone;
    return outcome == Outcome::kAgain || outcome == Outcome::kLost || outcome == Outcome::kRefused ? Next::kAgain
                                                                                                   : Next::kStop;
  });
  return outcome;
}

void DatabaseStore::with_retries(int tries, const std::function<Next(int)>& attempt) {
  static_assert(std::size(kBackoffMs) + 1 == kTries, "a wait before each try after the first");
  for (int n = 0; n < std::min(tries, kTries); ++n) {
    if (n > 0) wait_ms(kBackoffMs[n - 1]);
    if (attempt(n) == Next::kStop) return;
  }
}

DatabaseStore::Try DatabaseStore::reach(std::string& why) {
  // The command after a server went away connects again.
  const auto start = Clock::now();
  if (session_.connected(why)) return Try::kGo;
  return Clock::now() - start > std::chrono::milliseconds(kSlowConnectMs) ? Try::kGiveUp : Try::kAgain;
}

Result DatabaseStore::run(const Query& query) {
  std::string why = "not connected";
  Result found;
  bool refused = false;
  with_retries(kTries, [&](int) {
    const Try reached = reach(why);
    if (reached != Try::kGo) return reached == Try::kAgain ? Next::kAgain : Next::kStop;
    std::vector<Result> answers;
    const Outcome outcome = session_.exchange({query}, answers, after_ms(kAnswerMs), why);
    if (outcome == Outcome::kDone) found = std::move(answers[0]);
    refused = outcome == Outcome::kRefused;
    return outcome == Outcome::kAgain || outcome == Outcome::kLost ? Next::kAgain : Next::kStop;
  });
  if (found) return found;
  warn("the accounts database %s (%s)", refused ? "refused the request" : "cannot be reached", why.c_str());
  return Result();
}

Outcome DatabaseStore::begin_change(const Statement& statement, std::vector<Result>& answers, std::string& xid,
                                    std::string& why) {
  std::vector<const char*> values;
  for (const std::string& param : statement.params) values.push_back(param.c_str());
  // The transaction's start goes with the statement, in one round trip; its
  // commit only once the statement has answered, so that a connection
  // dropped before then, even to a server that wakes up later and reads
  // what was sent, changes nothing.
  const Outcome outcome =
      session_.exchange({{"BEGIN", {}}, {kTransactionLimits, {}, true}, {statement.sql, values, true}}, answers,
                        after_ms(kAnswerMs), why);
  // Each statement gives its transaction's id last, where it gives a row.
  if (outcome == Outcome::kDone && answers[2].rows() > 0) xid = answers[2].at(0, answers[2].columns() - 1);
  if (outcome == Outcome::kAgain || outcome == Outcome::kRefused) {
    std::vector<Result> ended;
    std::string ignored;
    session_.exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), ignored);
  }
  return outcome;
}

Change DatabaseStore::change(const Statement& statement, const Verdict& verdict, const Holds& holds) {
  std::string why = "not connected";
  std::optional<Change> told;
  with_retries(kTries, [&](int) {
    const Try reached = reach(why);
    if (reached != Try::kGo) return reached == Try::kAgain ? Next::kAgain : Next::kStop;
    return change_once(statement, verdict, holds, told, why);
  });
  if (told) return *told;
  warn("the accounts database cannot be reached (%s)", why.c_str());
  return Change::kUnreachable;
}

DatabaseStore::Next DatabaseStore::change_once(const Statement& statement, const Verdict& verdict, const Holds& holds,
                                               std::optional<Change>& told, std::string& why) {
  std::vector<Result> answers;
  std::string xid;
  Outcome outcome = begin_change(statement, answers, xid, why);
  if (outcome == Outcome::kNoAnswer) return Next::kStop;
  if (outcome == Outcome::kRefused) {
    // Reached, but refused: a trigger's error, a database that only reads.
    warn("the accounts database refused the request (%s)", why.c_str());
    told = Change::kNotStored;
    return Next::kStop;
  }
  if (outcome != Outcome::kDone) return Next::kAgain;
  const Change found = verdict(answers[2]);
  std::vector<Result> ended;
  if (found != Change::kDone) {
    // Nothing to keep; a rollback that goes astray harms nothing either.
    session_.exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), why);
    told = found;
    return Next::kStop;
  }
  outcome = session_.exchange({{"COMMIT", {}}}, ended, after_ms(kAnswerMs), why);
  if (outcome == Outcome::kDone) told = Change::kDone;
  if (outcome == Outcome::kRefused) {
    warn("the accounts database refused the request (%s)", why.c_str());
    told = Change::kNotStored;
  }
  if (told) return Next::kStop;
  if (outcome == Outcome::kAgain) return Next::kAgain;
  // The commit was sent and its answer lost: it may have been made.
  const std::string lost = why;
  Committed made = committed(xid, why);
  // A server that lost the transaction, in a crash or a failover to a
  // standby that never had it, may since have given its id to another:
  // what the account holds settles whether this one was made.
  if (made == Committed::kYes && !account_holds(statement.params[0], holds, why)) made = Committed::kUnknown;
  if (made == Committed::kYes) told = Change::kDone;
  if (made == Committed::kUnknown || made == Committed::kAlone) {
    warn("the accounts database did not confirm the change (%s; then %s)", lost.c_str(), why.c_str());
    told = Change::kUnconfirmed;
  }
  return told ? Next::kStop : Next::kAgain;
}

bool DatabaseStore::account_holds(const std::string& name, const Holds& holds, std::string& why) {
  std::vector<Result> answers;
  const Outcome outcome = session_.exchange({{kFindAccount, {name.c_str()}, true}}, answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return false;
  // An account that is not there is shown to holds as one of no name.
  userprofile there;
  if (answers[0].rows() == 1) {
    there.user_fname = name;
    read_fields(answers[0].get(), 0, 0, there);
  }
  if (holds(there)) return true;
  why = "the account does not hold the change";
  return false;
}

DatabaseStore::Committed DatabaseStore::committed(const std::string& xid, std::string& why) {
  const Deadline deadline = after_ms(kAnswerMs);
  bool alone = false;
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    if (!session_.connected(why)) {
      if (Clock::now() - start > std::chrono::milliseconds(kSlowConnectMs)) break;
      wait_ms(kAskAgainMs);
      continue;
    }
    std::vector<Result> answers;
    const Outcome outcome = session_.exchange({{"SELECT txid_status($1)", {xid.c_str()}}}, answers, deadline, why);
    // Refused: a server that never had the transaction, such as a standby
    // promoted before it arrived.
    if (outcome == Outcome::kRefused || outcome == Outcome::kNoAnswer) break;
    if (outcome != Outcome::kDone) {
      wait_ms(kAskAgainMs);
      continue;
    }
    const char* status = answers[0].null(0, 0) ? "" : answers[0].at(0, 0);
    if (std::strcmp(status, "committed") == 0 && alone) {
      why = "the synchronous standby did not confirm the commit, which stands on the server alone";
      return Committed::kAlone;
    }
    if (std::strcmp(status, "committed") == 0) return Committed::kYes;
    if (std::strcmp(status, "aborted") == 0) return Committed::kNo;
    if (std::strcmp(status, "in progress") != 0) {
      why = "the server no longer knows the transaction";
      break;
    }
    // A transaction cut off from its client ends at the idle limit. A commit
    // waiting for a synchronous standby that is away would wait for as long
    // as it is away, unseen and keeping its rows locked: it has waited the
    // bound, and stands on this server alone once it stops.
    alone = alone || end_standby_wait(xid, deadline);
    why = "the transaction was still open";
    wait_ms(kAskAgainMs);
  }
  return Committed::kUnknown;
}

bool DatabaseStore::end_standby_wait(const std::string& xid, Deadline deadline) {
  std::vector<Result> answers;
  std::string ignored;
  // By its transaction's id, never by a process number, which a pooler
  // between may have given another.
  const Outcome outcome =
      session_.exchange({{"SELECT count(pg_cancel_backend(pid)) FROM pg_stat_activity"
                          " WHERE wait_event = 'SyncRep' AND backend_xid::text::bigint = $1::bigint % 4294967296",
                          {xid.c_str()}}},
                        answers, deadline, ignored);
  return outcome == Outcome::kDone && answers[0].number(0, 0) > 0;
}

Found DatabaseStore::find(std::string_view name, userprofile& account) {
  const std::string key(name);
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
      {"WITH added AS (INSERT INTO zandorik_accounts (name, password, place, price, count)"
       "  VALUES ($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING name),"
       " logged AS (INSERT INTO zandorik_history (kind, name, host, terminal, os_user, pid)"
       "  SELECT 'registered', name, $6, $7, $8, $9 FROM added)"
       " SELECT txid_current() FROM added",
       with_origin({account.user_fname.str(), account.user_password.str(), account.user_place.str(),
                    price_text(account.ticket_price), count_text(account.user_numtick)})},
      [](const Result& added) { return added.rows() == 1 ? Change::kDone : Change::kRefused; },
      [&](const userprofile& there) { return there.user_password == account.user_password; });
}

Change DatabaseStore::book(std::string_view name, std::string_view place, float price, int32_t count) {
  return change(
      {"WITH account AS (SELECT id, price FROM zandorik_accounts WHERE name = $1 FOR UPDATE),"
       " booked AS (UPDATE zandorik_accounts a SET place = $2, price = $3, count = $4"
       "  FROM account WHERE a.id = account.id AND account.price = 0 RETURNING a.id),"
       " logged AS (INSERT INTO zandorik_history (kind, name, place, count, price, host, terminal, os_user, pid)"
       "  SELECT 'booked', $1, $2, $4, $3, $5, $6, $7, $8 FROM booked)"
       " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM booked), txid_current()",
       with_origin({std::string(name), std::string(place), price_text(price), count_text(count)})},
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
       "  FROM account WHERE a.id = account.id AND account.place = ANY ($2::text[]) RETURNING a.id),"
       " logged AS (INSERT INTO zandorik_history (kind, name, place, count, price, host, terminal, os_user, pid)"
       "  SELECT 'cancelled', $1, account.place, account.count, account.price, $3, $4, $5, $6"
       "  FROM account JOIN cleared ON cleared.id = account.id)"
       " SELECT place, price, count, (SELECT count(*) FROM cleared), txid_current() FROM account",
       with_origin({std::string(name), tour_code_array(tour_codes)})},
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
       "  FROM account WHERE a.id = account.id AND account.password = $2 RETURNING a.id),"
       " logged AS (INSERT INTO zandorik_history (kind, name, host, terminal, os_user, pid)"
       "  SELECT 'password-changed', $1, $4, $5, $6, $7 FROM changed)"
       " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM changed), txid_current()",
       with_origin({std::string(name), std::string(verified), std::string(token)})},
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
  // An older scheme's hash that the users file holds, SHA-512 crypt's, may
  // run past what the table's column takes.
  if (password.view().size() > kMaxField) return "a password hash longer than 99 bytes";
  if (session_.utf8()) {
    for (std::string_view text : texts)
      if (!is_utf8(text)) return "text that is not UTF-8";
  }
  return nullptr;
}

bool DatabaseStore::import_accounts(const std::vector<const userprofile*>& accounts, long& added,
                                    std::vector<std::size_t>& there, bool& unsure, std::string& why) {
  unsure = false;
  bool imported = false;
  with_retries(kTries, [&](int) {
    added = 0;
    there.clear();
    Outcome outcome = session_.connected(why) ? Outcome::kDone : Outcome::kLost;
    bool empty = false;
    long held = 0;
    if (outcome == Outcome::kDone) outcome = begin_import(empty, why);
    if (outcome == Outcome::kDone) outcome = add_accounts(accounts, empty, added, held, there, why);
    if (outcome == Outcome::kDone) outcome = commit_import(accounts, held, unsure, why);
    imported = outcome == Outcome::kDone;
    // A failed step ended the transaction; a refusal that is not passing
    // would only come again.
    if (imported || unsure || outcome == Outcome::kNoAnswer || outcome == Outcome::kRefused) return Next::kStop;
    if (session_.up()) {
      std::vector<Result> ended;
      std::string ignored;
      session_.exchange({{"ROLLBACK", {}}}, ended, after_ms(kAnswerMs), ignored);
    }
    return Next::kAgain;
  });
  return imported;
}

Outcome DatabaseStore::begin_import(bool& empty, std::string& why) {
  std::vector<Result> answers;
  const Outcome outcome = session_.exchange(
      {{"BEGIN", {}}, {kTransactionLimits, {}}, {"SELECT NOT EXISTS (SELECT FROM zandorik_accounts)", {}}}, answers,
      after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  empty = *answers[2].at(0, 0) == 't';
  return outcome;
}

Outcome DatabaseStore::add_accounts(const std::vector<const userprofile*>& accounts, bool empty, long& added,
                                    long& held, std::vector<std::size_t>& there, std::string& why) {
  std::vector<Result> answers;
  auto run_step = [&](const char* sql) { return session_.exchange({{sql, {}}}, answers, after_ms(kAnswerMs), why); };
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
    if (outcome == Outcome::kDone) outcome = copy_imported_events(accounts, why);
    if (outcome == Outcome::kDone) {
      // Every row went in as sent, into a table that held none of their names.
      added = held = static_cast<long>(accounts.size());
      return outcome;
    }
    // A terminal took one of the names meanwhile: the other way skips it.
    if (outcome != Outcome::kRefused || session_.refused_state() != "23505") return outcome;
    outcome = run_step("ROLLBACK TO SAVEPOINT straight");
    if (outcome != Outcome::kDone) return outcome;
  }
  Outcome outcome = run_step(
      "CREATE TEMPORARY TABLE zandorik_import (ord bigint, name text, password text, place text, price real,"
      " count integer) ON COMMIT DROP");
  if (outcome == Outcome::kDone) outcome = copy_accounts(accounts, true, why);
  if (outcome == Outcome::kDone) outcome = insert_new_accounts(accounts.size(), added, held, there, why);
  return outcome;
}

Outcome DatabaseStore::copy_accounts(const std::vector<const userprofile*>& accounts, bool numbered, std::string& why) {
  return copy_in(numbered ? "COPY zandorik_import FROM STDIN"
                          : "COPY zandorik_accounts (name, password, place, price, count) FROM STDIN",
                 accounts.size(),
                 [&](std::string& batch, std::size_t i) { append_copy_row(batch, numbered, i, *accounts[i]); }, why);
}

Outcome DatabaseStore::copy_imported_events(const std::vector<const userprofile*>& accounts, std::string& why) {
  std::string origin;
  for (const std::string& field : with_origin({})) {
    origin += '\t';
    append_copy_field(origin, field);
  }
  origin += '\n';
  return copy_in("COPY zandorik_history (kind, name, host, terminal, os_user, pid) FROM STDIN", accounts.size(),
                 [&](std::string& batch, std::size_t i) {
                   batch += "imported\t";
                   append_copy_field(batch, accounts[i]->user_fname);
                   batch += origin;
                 },
                 why);
}

Outcome DatabaseStore::copy_in(const char* sql, std::size_t rows, const std::function<void(std::string&, std::size_t)>& row,
                               std::string& why) {
  std::vector<Result> answers;
  Outcome outcome = session_.exchange({{sql, {}}}, answers, after_ms(kAnswerMs), why);

  if (outcome != Outcome::kDone) return outcome;
  // In batches of about a MiB: a million accounts go in a few hundred
  // messages, not a million round trips. Each must leave within the bound.
  pg_conn* const conn = session_.conn();
  auto sent = [&](int put) { return put == 1 && session_.flush_within(after_ms(kAnswerMs)); };
  std::string batch;
  bool ok = true;
  for (std::size_t i = 0; ok && i < rows; ++i) {
    row(batch, i);
    if (batch.size() >= (1u << 20) || i + 1 == rows) {
      ok = sent(PQputCopyData(conn, batch.data(), static_cast<int>(batch.size())));
      batch.clear();
    }
  }
  ok = ok && sent(PQputCopyEnd(conn, nullptr));
  if (!ok) return session_.unsent(why);
  // The copy's own result, then the end of it.
  const std::chrono::milliseconds bound(kAnswerMs + static_cast<long>(rows / kImportRowsPerMs));
  answers.clear();
  const Outcome drained = session_.drain(
      bound, false, false,
      [&](PGresult* result) {
        if (result == nullptr) return false;
        if (answers.empty()) {
          answers.emplace_back(result);
        } else {
          PQclear(result);
        }
        return true;
      },
      why);
  if (drained != Outcome::kDone) return drained;
  return session_.judge(answers, 1, why);
}

Outcome DatabaseStore::insert_new_accounts(std::size_t rows, long& added, long& held,
                                           std::vector<std::size_t>& there, std::string& why) {
  std::vector<Result> answers;
  // The first account of each name, in file order, where the name is free:
  // rows go in in that order, and a later one of a name finds it taken.
  // Those that did not go in come back by their number, from the same
  // statement, so that a name a terminal took meanwhile is among them; an
  // anti-join, which stays a hash join however many rows there are.
  const std::vector<std::string> origin = with_origin({});
  const Outcome outcome = session_.exchange(
      {{"WITH added AS (INSERT INTO zandorik_accounts (name, password, place, price, count)"
        " SELECT name, password, place, price, count FROM zandorik_import"
        " ORDER BY ord ON CONFLICT (name) DO NOTHING RETURNING id, name),"
        " logged AS (INSERT INTO zandorik_history (kind, name, host, terminal, os_user, pid)"
        "  SELECT 'imported', name, $1, $2, $3, $4 FROM added ORDER BY id),"
        " firsts AS (SELECT min(i.ord) AS ord FROM zandorik_import i JOIN added a ON a.name = i.name GROUP BY i.name)"
        " SELECT i.ord FROM zandorik_import i LEFT JOIN firsts f ON f.ord = i.ord WHERE f.ord IS NULL ORDER BY i.ord",
        {origin[0].c_str(), origin[1].c_str(), origin[2].c_str(), origin[3].c_str()}},
       {kImportHeld, {}}},
      answers, after_ms(kAnswerMs + static_cast<long>(rows / kImportRowsPerMs)), why);
  if (outcome != Outcome::kDone) return outcome;
  const Result& left = answers[0];
  there.reserve(static_cast<std::size_t>(left.rows()));
  for (int row = 0; row < left.rows(); ++row) there.push_back(static_cast<std::size_t>(left.number(row, 0)));
  added = static_cast<long>(rows) - left.rows();
  held = answers[1].number(0, 0);
  return outcome;
}

Outcome DatabaseStore::commit_import(const std::vector<const userprofile*>& accounts, long held, bool& unsure,
                                     std::string& why) {
  const std::size_t rows = accounts.size();
  std::vector<Result> answers;
  Outcome outcome = session_.exchange({{kTransactionId, {}}}, answers, after_ms(kAnswerMs), why);
  if (outcome != Outcome::kDone) return outcome;
  const std::string xid = answers[0].at(0, 0);
  outcome = session_.exchange({{"COMMIT", {}}}, answers,
                              after_ms(kAnswerMs + static_cast<long>(rows / kImportRowsPerMs)), why);
  if (outcome != Outcome::kLost && outcome != Outcome::kNoAnswer) return outcome;
  // Without an id the transaction wrote nothing, and lost nothing either.
  if (xid.empty()) return Outcome::kDone;
  // The commit went out and its answer was lost: ask what became of it.
  const std::string lost = why;
  const Committed made = committed(xid, why);
  if (made == Committed::kNo) {
    why = lost;
    return Outcome::kLost;
  }
  // A server that lost the transaction, in a crash or a failover to a
  // standby that never had it, may since have given its id to other work:
  // only the accounts themselves show that it was made, and once they are
  // seen it was, whatever could be learnt of its id.
  if (made != Committed::kAlone && import_held(accounts, held, why)) return Outcome::kDone;
  unsure = true;
  why = lost + "; then " + why;
  return Outcome::kNoAnswer;
}

bool DatabaseStore::import_held(const std::vector<const userprofile*>& accounts, long held, std::string& why) {
  if (!session_.connected(why)) return false;
  std::string names = "{";
  std::string tokens = "{";
  for (const userprofile* account : accounts) {
    append_array_element(names, account->user_fname);
    append_array_element(tokens, account->user_password.spelled().view());
  }
  names += '}';
  tokens += '}';
  std::vector<Result> answers;
  const Outcome outcome =
      session_.exchange({{kImportedHeld, {names.c_str(), tokens.c_str()}}}, answers,
                        after_ms(kAnswerMs + static_cast<long>(accounts.size() / kImportRowsPerMs)), why);
  if (outcome != Outcome::kDone) return false;
  if (answers[0].number(0, 0) == held) return true;
  why = "the accounts table does not hold the accounts imported";
  return false;
}

DatabaseStore::Streamed DatabaseStore::stream_rows(const char* sql, const std::vector<const char*>& params,
                                                   const std::function<void(pg_result*)>& row, std::string& why) {
  // Row by row, so that a million rows never sit in memory at once; the
  // bound is on the silence between rows.
  pg_conn* const conn = session_.conn();
  if (PQsendQueryParams(conn, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0) !=
          1 ||
      PQsetSingleRowMode(conn) != 1 || !session_.flush_within(after_ms(kAnswerMs))) {
    session_.unsent(why);
    session_.drop();
    return Streamed::kUnsent;
  }
  bool ok = true;
  bool ended = false;
  const Outcome drained = session_.drain(
      std::chrono::milliseconds(kAnswerMs), true, true,
      [&](PGresult* result) {
        ended = result == nullptr;
        if (ended) return false;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE) {
          row(result);
        } else if (status != PGRES_TUPLES_OK) {
          why = error_of(result);
          ok = false;
        }
        PQclear(result);
        return true;
      },
      why);
  if (drained != Outcome::kDone) return Streamed::kFailed;
  if (!ended) {
    why = one_line(PQerrorMessage(conn));
    ok = false;
  }
  return ok ? Streamed::kDone : Streamed::kFailed;
}

bool DatabaseStore::export_accounts(const std::function<void(const userprofile&)>& each, std::string& why) {
  if (!session_.connected(why)) return false;
  return stream_rows("SELECT name, password, place, price, count FROM zandorik_accounts ORDER BY id", {},
                     [&](PGresult* result) {
                       userprofile r;
                       r.user_fname = PQgetvalue(result, 0, 0);
                       read_fields(result, 0, 1, r);
                       each(r);
                     },
                     why) == Streamed::kDone;
}

Change DatabaseStore::replace_by_token(std::string_view name, std::string_view old, std::string_view token) {
  // Neither can be in the table, and cut at its NUL byte either might match
  // another password.
  if (holds_nul(name) || holds_nul(old)) return Change::kRefused;
  return change(
      {"UPDATE zandorik_accounts SET password = $3 WHERE name = $1 AND password = $2 RETURNING txid_current()",
       {std::string(name), std::string(old), std::string(token)}},
      [](const Result& replaced) { return replaced.rows() == 1 ? Change::kDone : Change::kRefused; },
      [&](const userprofile& there) { return there.user_password == token; });
}

Change DatabaseStore::reset_password(std::string_view name, std::string_view token) {
  if (!can_hold_name(name)) return Change::kNoAccount;
  return change(
      {"WITH changed AS (UPDATE zandorik_accounts SET password = $2 WHERE name = $1 RETURNING name),"
       " logged AS (INSERT INTO zandorik_history (kind, name, host, terminal, os_user, pid)"
       "  SELECT 'password-reset', name, $3, $4, $5, $6 FROM changed)"
       " SELECT txid_current() FROM changed",
       with_origin({std::string(name), std::string(token)})},
      [](const Result& changed) { return changed.rows() == 1 ? Change::kDone : Change::kNoAccount; },
      [&](const userprofile& there) { return there.user_password == token; });
}

bool DatabaseStore::record(const HistoryEvent& event) {
  // One message that commits itself: a login changes no account, so there
  // is nothing to hold a transaction open for, and it waits for no standby
  // (the statements of one message are one transaction, which the first
  // sets for itself): a standby that is gone holds up the changes, not the
  // clients' logins. A connection lost after the server took it may record
  // it twice, never not at all.
  if (holds_nul(event.name) || !can_hold_name(event.name)) return true;
  std::string why;
  std::string sql;
  if (session_.connected(why)) {
    sql = "SELECT set_config('synchronous_commit', 'local', true); " + std::string(kRecordEvent) + " VALUES (";
    bool escaped = true;
    for (const std::string& value : with_origin({event_word(event.kind), event.name})) {
      if (sql.back() != '(') sql += ", ";
      char* literal = PQescapeLiteral(session_.conn(), value.data(), value.size());
      escaped = escaped && literal != nullptr;
      if (literal != nullptr) sql += literal;
      PQfreemem(literal);
    }
    sql += ")";
    if (escaped && run({sql.c_str(), {}, false})) return true;
  } else {
    warn("the accounts database cannot be reached (%s)", why.c_str());
  }
  // The store has said why.
  warn("could not record the %s in the history", event_word(event.kind));
  return false;
}

bool DatabaseStore::list_history(std::string_view name, std::string_view since, const EventSink& each) {
  std::string why;
  const std::string key(name);
  const std::string from = since.empty() ? std::string("-infinity") : std::string(since);
  if (!session_.connected(why)) {
    warn("the accounts database cannot be reached (%s)", why.c_str());
    return false;
  }
  const char* by_name[] = {key.c_str(), from.c_str()};
  const std::vector<const char*> params =
      name.empty() ? std::vector<const char*>{from.c_str()} : std::vector<const char*>(by_name, by_name + 2);
  const Streamed streamed = stream_rows(
      name.empty() ? kHistoryOfAll : kHistoryOfName, params,
      [&](PGresult* result) {
        HistoryEvent event;
        event.time = PQgetvalue(result, 0, 0);
        if (!event_of_word(PQgetvalue(result, 0, 1), event.kind)) event.kind = EventKind::kRegistered;
        event.name = PQgetvalue(result, 0, 2);
        event.place = PQgetvalue(result, 0, 3);
        event.count = static_cast<int32_t>(std::strtol(PQgetvalue(result, 0, 4), nullptr, 10));
        event.price = std::strtof(PQgetvalue(result, 0, 5), nullptr);
        event.origin.host = PQgetvalue(result, 0, 6);
        event.origin.terminal = PQgetvalue(result, 0, 7);
        event.origin.user = PQgetvalue(result, 0, 8);
        event.origin.pid = std::strtol(PQgetvalue(result, 0, 9), nullptr, 10);
        each(event);
      },
      why);
  if (streamed == Streamed::kUnsent) {
    warn("the accounts database cannot be reached (%s)", why.c_str());
    return false;
  }
  if (streamed == Streamed::kFailed) {
    warn("cannot read the history from the accounts database (%s)", why.c_str());
    return false;
  }
  return true;
}

bool DatabaseStore::tally_bookings(const std::vector<std::string_view>& places, BookingTallies& tallies) {
  tallies = BookingTallies();
  tallies.places.assign(places.size(), BookingTally());
  const std::string codes = tour_code_array(places);
  // One statement, so that the tallies and the names are of one moment; the
  // other places as one group, so that no more rows come than places. sum()
  // of a bigint is a numeric, exact however many rows there are.
  Result rows =
      run({"SELECT CASE WHEN place = ANY ($1::text[]) THEN place END, count(*), sum(count::bigint), NULL::text,"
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

bool DatabaseStore::login_failures(std::string_view name, LoginFailures& failures) {
  failures = LoginFailures();
  const std::string key(name);
  if (!can_hold_name(key)) return true;
  Result found = run({kFindFailures, {key.c_str()}, true});
  if (!found) return false;
  if (found.rows() == 0) return true;
  failures.count = found.number(0, 0);
  failures.seconds_since_last = std::strtod(found.at(0, 1), nullptr);
  return true;
}

Change DatabaseStore::count_login_failure(std::string_view name, LoginFailures& failures) {
  failures = LoginFailures();
  if (!can_hold_name(name)) return Change::kNoAccount;
  // One statement against the row as it is when it runs: terminals that
  // fail at once each add their own, and none is counted for an account
  // removed meanwhile.
  return change(
      {"INSERT INTO zandorik_login_failures AS f (name, failures, last_failure)"
       " SELECT $1, 1, now() WHERE EXISTS (SELECT FROM zandorik_accounts WHERE name = $1)"
       " ON CONFLICT (name) DO UPDATE SET failures = f.failures + 1, last_failure = now()"
       " RETURNING failures, txid_current()",
       {std::string(name)}},
      [&](const Result& counted) {
        if (counted.rows() == 0) return Change::kNoAccount;
        failures.count = counted.number(0, 0);
        return Change::kDone;
      },
      // The account does not show its failures: a commit confirmed by its
      // transaction's id alone is taken for made.
      [](const userprofile&) { return true; });
}

Change DatabaseStore::clear_login_failures(std::string_view name) {
  if (!can_hold_name(name)) return Change::kDone;
  return change(
      {"WITH cleared AS (DELETE FROM zandorik_login_failures WHERE name = $1 RETURNING 1)"
       " SELECT (SELECT count(*) FROM cleared), txid_current()",
       {std::string(name)}},
      [](const Result&) { return Change::kDone; }, [](const userprofile&) { return true; });
}

bool DatabaseStore::count_held_back(int64_t& held) {
  held = 0;
  Result rows =
      run({"SELECT failures, extract(epoch FROM now() - last_failure)::float8"
           " FROM zandorik_login_failures WHERE failures >= $1",
           {std::to_string(kFailuresBeforeHold).c_str()}});
  if (!rows) return false;
  for (int row = 0; row < rows.rows(); ++row) {
    LoginFailures failures;
    failures.count = rows.number(row, 0);
    failures.seconds_since_last = std::strtod(rows.at(row, 1), nullptr);
    held += hold_left(failures) > 0;
  }
  return true;
}

Change DatabaseStore::remove_account(std::string_view name, userprofile& removed) {
  if (!can_hold_name(name)) return Change::kNoAccount;
  // The account and its failures in one statement, so that a name
  // registered anew starts with none.
  return change(
      {"WITH gone AS (DELETE FROM zandorik_accounts WHERE name = $1 RETURNING password, place, price, count),"
       " cleared AS (DELETE FROM zandorik_login_failures WHERE name = $1 AND EXISTS (SELECT FROM gone)),"
       " logged AS (INSERT INTO zandorik_history (kind, name, place, count, price, host, terminal, os_user, pid)"
       "  SELECT 'removed', $1, place, count, price, $2, $3, $4, $5 FROM gone)"
       " SELECT password, place, price, count, txid_current() FROM gone",
       with_origin({std::string(name)})},
      [&](const Result& gone) {
        if (gone.rows() == 0) return Change::kNoAccount;
        removed.user_fname = name;
        read_fields(gone.get(), 0, 0, removed);
        return Change::kDone;
      },
      [](const userprofile& there) { return there.user_fname.empty(); });
}
