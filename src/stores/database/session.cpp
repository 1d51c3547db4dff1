#include "stores/database/session.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "stores/database/conninfo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Asked with the first reused statement of each connection: statements may
// be kept prepared only on a connection that is a server session of its
// own, which a pooler's is not.
const char kOwnSession[] = "SELECT pg_backend_pid()";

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

bool is_transient(const char* sqlstate) {
  return sqlstate != nullptr && (std::strcmp(sqlstate, "40001") == 0 || std::strcmp(sqlstate, "40P01") == 0);
}

}  // namespace

Deadline after_ms(long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::string no_answer_within(long ms) { return "no answer within " + std::to_string(ms / 1000) + " s"; }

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

std::string error_of(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return one_line(PQresultErrorMessage(result));
  return one_line((std::string(severity != nullptr ? severity : "ERROR") + ": " + primary).c_str());
}

Result::~Result() { PQclear(result_); }

bool Result::ok() const {
  const ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN;
}

int Result::rows() const { return PQntuples(result_); }
int Result::columns() const { return PQnfields(result_); }
const char* Result::at(int row, int column) const { return PQgetvalue(result_, row, column); }
bool Result::null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
long Result::number(int row, int column) const { return std::strtol(at(row, column), nullptr, 10); }
long Result::changed() const { return std::strtol(PQcmdTuples(result_), nullptr, 10); }

DbSession::DbSession(std::string conninfo) : conninfo_(std::move(conninfo)) {}

DbSession::~DbSession() { drop(); }

bool DbSession::connect(std::string& why) {
  drop();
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
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"connect_timeout", "5"}, {"tcp_user_timeout", "10000"}, {"application_name", "zandorik"}};
  if (ssl_mode != nullptr) defaults.emplace_back("sslmode", ssl_mode);
  if (const char* attrs = session_attrs_for(conninfo_)) defaults.emplace_back("target_session_attrs", attrs);
  // Host by host where several are named, each within its own connect
  // timeout as libpq gives each: "whichever host answers" holds also when
  // the first takes the connection and then fails it.
  std::string failed;
  for (const ConnectAttempt& attempt : connect_attempts(conninfo_, defaults)) {
    std::vector<const char*> keys, values;
    for (std::size_t i = 0; i < attempt.keys.size(); ++i) {
      keys.push_back(attempt.keys[i].c_str());
      values.push_back(attempt.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) break;
    // As libpq says of a list: each host's failure after the other's.
    const std::string said = conn_ != nullptr ? one_line(PQerrorMessage(conn_)) : "out of memory";
    failed += (failed.empty() ? "" : " ") + said;
    drop();
  }
  if (conn_ == nullptr) {
    why = masked(failed, conninfo_, false);
    return false;
  }
  prepare_connection();
  return true;
}

void DbSession::prepare_connection() {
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

bool DbSession::up() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool DbSession::connected(std::string& why) { return up() || connect(why); }

void DbSession::drop() {
  // A stuck server may never read a goodbye, nor take a cancel request.
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  naming_ = Naming::kUnknown;
  prepared_.clear();
}

bool DbSession::flush_within(Deadline deadline) {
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

Outcome DbSession::unsent(std::string& why) {
  why = PQstatus(conn_) == CONNECTION_OK ? no_answer_within(kAnswerMs) : one_line(PQerrorMessage(conn_));
  if (PQstatus(conn_) != CONNECTION_OK) return Outcome::kLost;
  drop();
  return Outcome::kNoAnswer;
}

bool DbSession::readable_within(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  return left > 0 && poll(&socket, 1, static_cast<int>(left)) != 0;
}

Outcome DbSession::await_result(Deadline deadline, std::string& why) {
  while (PQisBusy(conn_)) {
    if (!readable_within(deadline)) {
      why = no_answer_within(kAnswerMs);
      drop();
      return Outcome::kNoAnswer;
    }
    // A broken connection leaves an error result to be taken.
    if (PQconsumeInput(conn_) != 1 && PQisBusy(conn_)) return Outcome::kLost;
  }
  return Outcome::kDone;
}

Outcome DbSession::drain(std::chrono::milliseconds span, bool renewed, bool to_the_end,
                         const std::function<bool(PGresult*)>& take, std::string& why) {
  Deadline deadline = Clock::now() + span;
  while (to_the_end || PQstatus(conn_) == CONNECTION_OK) {
    if (renewed) deadline = Clock::now() + span;
    const Outcome waited = await_result(deadline, why);
    if (waited == Outcome::kNoAnswer) return waited;
    if (waited == Outcome::kLost) break;
    if (!take(PQgetResult(conn_))) break;
  }
  return Outcome::kDone;
}

DbSession::Plan DbSession::plan(const std::vector<Query>& queries) const {
  Plan plan;
  plan.names.resize(queries.size());
  bool reused = false;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    reused = reused || queries[i].reused;
    if (queries[i].reused && naming_ == Naming::kByName) {
      plan.names[i] = statement_name(queries[i].sql);
      if (prepared_.count(plan.names[i]) == 0) plan.steps.push_back(Step::kPrepare);
    }
    plan.steps.push_back(Step::kQuery);
  }
  if (reused && naming_ == Naming::kUnknown) plan.steps.push_back(Step::kOwnSession);
  plan.pipelined = plan.steps.size() > 1;
  return plan;
}

bool DbSession::send(const std::vector<Query>& queries, const Plan& plan) {
  bool sent = !plan.pipelined || PQenterPipelineMode(conn_) == 1;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    const std::string& name = plan.names[i];
    const int count = static_cast<int>(q.values.size());
    if (name.empty()) {
      // Alone and without values, as a commit is, one message does: the
      // server has nothing to parse apart, bind or describe.
      if (!plan.pipelined && count == 0) {
        sent = sent && PQsendQuery(conn_, q.sql) == 1;
      } else {
        sent = sent && PQsendQueryParams(conn_, q.sql, count, nullptr, q.values.data(), nullptr, nullptr, 0) == 1;
      }
      continue;
    }
    if (prepared_.count(name) == 0) sent = sent && PQsendPrepare(conn_, name.c_str(), q.sql, count, nullptr) == 1;
    sent = sent && PQsendQueryPrepared(conn_, name.c_str(), count, q.values.data(), nullptr, nullptr, 0) == 1;
  }
  if (!plan.steps.empty() && plan.steps.back() == Step::kOwnSession)
    sent = sent && PQsendQueryParams(conn_, kOwnSession, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  if (sent && plan.pipelined) sent = PQpipelineSync(conn_) == 1;
  return sent;
}

Outcome DbSession::take_replies(const Plan& plan, Deadline deadline, std::vector<Result>& replies, std::string& why) {
  std::size_t ended = 0;  // steps whose every result is in
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return drain(span, false, false, [&](PGresult* result) {
    if (result == nullptr) {
      // Alone, a query's end is the end; in a pipeline, the sync's is.
      return plan.pipelined && ++ended <= plan.steps.size();
    }
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      return false;
    }
    // A step's first result is its answer; COPY's start has no end here.
    if (replies.size() == ended) {
      replies.emplace_back(result);
    } else {
      PQclear(result);
    }
    return replies.empty() || PQresultStatus(replies.back().get()) != PGRES_COPY_IN;
  }, why);
}

void DbSession::learn(const Plan& plan, const std::vector<Result>& replies) {
  const std::size_t stepped = std::min(replies.size(), plan.steps.size());
  for (std::size_t i = 0, query = 0; i < stepped; ++i) {
    if (plan.steps[i] == Step::kQuery) {
      ++query;
    } else if (plan.steps[i] == Step::kPrepare && replies[i].ok()) {
      prepared_.insert(plan.names[query]);
    } else if (plan.steps[i] == Step::kOwnSession && replies[i].ok() && replies[i].rows() == 1) {
      // A pooler stands in for the server with a key of its own.
      naming_ = replies[i].number(0, 0) == PQbackendPID(conn_) ? Naming::kByName : Naming::kByText;
    }
  }
}

Outcome DbSession::fall_back(const Plan& plan, const std::vector<Result>& replies, Outcome outcome) {
  // A statement sent by a name this connection prepared that the server no
  // longer has, or has already, as where a pooler between hands one
  // connection's transactions to several sessions; or one it can no longer
  // run as it was planned, as when a column's collation changed under it.
  // They go by their text from now on. Only where names went: the same
  // codes from a statement's own text, a trigger's, are the server's word.
  const bool named = std::any_of(plan.names.begin(), plan.names.end(), [](const std::string& n) { return !n.empty(); });
  if (outcome == Outcome::kRefused && named &&
      (refused_state_ == "26000" || refused_state_ == "42P05" || refused_state_ == "0A000")) {
    naming_ = Naming::kByText;
    prepared_.clear();
    outcome = Outcome::kAgain;
  }
  // The server would not say which process serves this session, as where
  // the role may not ask: it cannot be told from a pooler's, so statements
  // go by their text, and what the question's failure undid is tried again.
  const std::size_t stepped = std::min(replies.size(), plan.steps.size());
  std::size_t failed = 0;
  while (failed < stepped && replies[failed].ok()) ++failed;
  if (outcome == Outcome::kRefused && failed < stepped && plan.steps[failed] == Step::kOwnSession) {
    naming_ = Naming::kByText;
    outcome = Outcome::kAgain;
  }
  return outcome;
}

Outcome DbSession::exchange(const std::vector<Query>& queries, std::vector<Result>& answers, Deadline deadline,
                            std::string& why) {
  answers.clear();
  const Plan steps = plan(queries);
  if (!send(queries, steps)) {
    why = one_line(PQerrorMessage(conn_));
    drop();
    return Outcome::kLost;
  }
  if (!flush_within(deadline)) return unsent(why);
  std::vector<Result> replies;  // each step's first result
  if (take_replies(steps, deadline, replies, why) == Outcome::kNoAnswer) return Outcome::kNoAnswer;
  // Learnt before the answers are judged, which may drop the connection
  // these facts are about.
  learn(steps, replies);
  const Outcome outcome = fall_back(steps, replies, judge(replies, steps.steps.size(), why));
  // A pipeline left with answers unread would hold back every later one.
  if (steps.pipelined && PQstatus(conn_) == CONNECTION_OK && PQexitPipelineMode(conn_) != 1) drop();
  // A connection that breaks once every step has ended, before the sync,
  // leaves one result more than there are steps: it is judged, but it is
  // no step's.
  const std::size_t stepped = std::min(replies.size(), steps.steps.size());
  for (std::size_t i = 0; i < stepped; ++i) {
    if (steps.steps[i] == Step::kQuery) answers.push_back(std::move(replies[i]));
  }
  return outcome;
}

Outcome DbSession::judge(const std::vector<Result>& answers, std::size_t expected, std::string& why) {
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
      drop();
      return Outcome::kLost;
    }
    // A standby, or a primary fenced off after a failover, takes no change
    // on this connection. Where several hosts are named, a new one may find
    // the host that does, so this is tried again; where one is, it is a
    // refusal, and the next command's connection looks again all the same.
    if (refused_state_ == "25006") {
      drop();
      return session_attrs_for(conninfo_) != nullptr ? Outcome::kLost : Outcome::kRefused;
    }
    return is_transient(state) ? Outcome::kAgain : Outcome::kRefused;
  }
  if (answers.size() == expected && PQstatus(conn_) == CONNECTION_OK) return Outcome::kDone;
  why = one_line(PQerrorMessage(conn_));
  if (why.empty()) why = "the connection was lost";
  return Outcome::kLost;
}
