// One libpq connection to the accounts database, and the exchanges over it:
// statements sent in one round trip, their answers drained within a bound,
// what the connection lets a statement be sent as, and what each answer
// means for the store above. Nothing here blocks in libpq.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

struct pg_conn;
struct pg_result;

// Each statement touches one account; a server that has not answered in
// this long is stuck or cut off, and the client is told so rather than
// left waiting.
constexpr int kAnswerMs = 10000;

// The moment a wait gives up.
using Deadline = std::chrono::steady_clock::time_point;

// The moment ms from now.
Deadline after_ms(long ms);
// "no answer within N s", the reason given for a silent server.
std::string no_answer_within(long ms);
// libpq's message, which ends in a line break and may hold several lines,
// as one line.
std::string one_line(const char* message);
// What the server said of a statement it refused, in one line: its severity
// and its primary message, without the detail, which may quote the row with
// its password token.
std::string error_of(const pg_result* result);

// What became of an exchange.
enum class Outcome { kDone, kAgain, kRefused, kLost, kNoAnswer };

// A statement and its values, for an exchange.
struct Query {
  const char* sql;
  std::vector<const char*> values;
  // One of the dialogue's statements, sent again and again: prepared once a
  // connection and then sent by name, where the connection allows, as
  // planning it anew costs the server more than running it.
  bool reused = false;
};

// One answer of the server, owned.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  ~Result();
  // Whether there is an answer at all.
  explicit operator bool() const { return result_ != nullptr; }
  // Whether it is a success: a command done, rows, or a COPY begun.
  bool ok() const;
  // How many rows, and columns, it holds.
  int rows() const;
  int columns() const;
  // The text of a field; "" where it is null.
  const char* at(int row, int column) const;
  // Whether a field is null.
  bool null(int row, int column) const;
  // The field read as a whole number.
  long number(int row, int column) const;
  // How many rows the command changed.
  long changed() const;
  // The answer itself, still owned here.
  const pg_result* get() const { return result_; }

 private:
  pg_result* result_ = nullptr;
};

class DbSession {
 public:
  // conninfo is a libpq connection string or URI. Connects only when asked.
  explicit DbSession(std::string conninfo);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  // Connects anew, within libpq's timeouts; false with why, its passwords
  // masked, when it cannot.
  bool connect(std::string& why);
  // Whether there is a connection, made anew when there was none or it broke.
  bool connected(std::string& why);
  // Whether the connection there is still works.
  bool up() const;
  // Ends the connection, and forgets what it had prepared.
  void drop();

  // Sends queries in one round trip (pipelined when there are several) and
  // waits until deadline for their answers, one in answers for each query
  // that answered. Not kDone: why says why; kNoAnswer drops the connection.
  Outcome exchange(const std::vector<Query>& queries, std::vector<Result>& answers, Deadline deadline,
                   std::string& why);
  // What answers say: kDone when there are expected of them and each is a
  // success, or what the first failure means. Notes its SQLSTATE.
  Outcome judge(const std::vector<Result>& answers, std::size_t expected, std::string& why);

  // Whether everything queued went out, and whether the server said
  // something, before deadline.
  bool flush_within(Deadline deadline);
  // Why what was queued did not go out, in why: kLost when the connection
  // broke, or kNoAnswer, the connection dropped, when the server stayed
  // silent.
  Outcome unsent(std::string& why);
  // Takes the results of what was sent, each as it comes, and hands it to
  // take, which owns it and says whether to take more; the end of a
  // statement's results comes as nullptr. Each must come within span of the
  // one before when renewed, of the start otherwise. A broken connection
  // ends the taking unless to_the_end, which reads libpq's last word on it
  // too. kNoAnswer, said in why and the connection dropped, when the server
  // stayed silent; kDone otherwise, the connection's state left to judge.
  Outcome drain(std::chrono::milliseconds span, bool renewed, bool to_the_end,
                const std::function<bool(pg_result*)>& take, std::string& why);

  // The connection, for what only libpq can say or do.
  // REQUIRES: connected.
  pg_conn* conn() const { return conn_; }
  // Whether the connection's texts must be UTF-8.
  bool utf8() const { return utf8_; }
  // The SQLSTATE of the last refusal judged.
  const std::string& refused_state() const { return refused_state_; }

 private:
  // Each step gives results of its own, in order: a query, the preparing of
  // a reused one the first time this connection sends it, or the question
  // that settles whether this connection may keep prepared statements.
  enum class Step { kQuery, kPrepare, kOwnSession };
  struct Plan {
    std::vector<Step> steps;
    std::vector<std::string> names;  // the name each query goes by, or empty
    bool pipelined = false;
  };

  // What every new connection needs before its first statement.
  void prepare_connection();
  Plan plan(const std::vector<Query>& queries) const;
  // Whether every step went into libpq's queue.
  bool send(const std::vector<Query>& queries, const Plan& plan);
  // Each step's first result, in replies.
  Outcome take_replies(const Plan& plan, Deadline deadline, std::vector<Result>& replies, std::string& why);
  // What the replies tell of the connection: which statements it has
  // prepared, and whether it is a server session of its own.
  void learn(const Plan& plan, const std::vector<Result>& replies);
  // After a refusal: where statements went by name and the name was the
  // cause, or the question of the session was refused, they go by their
  // text from now on and outcome becomes kAgain.
  Outcome fall_back(const Plan& plan, const std::vector<Result>& replies, Outcome outcome);
  // Waits until deadline until a result can be taken without blocking:
  // kDone when one can, kLost when the connection broke, kNoAnswer, said in
  // why and the connection dropped, when the server stayed silent.
  Outcome await_result(Deadline deadline, std::string& why);
  // Whether the socket can be read before deadline.
  bool readable_within(Deadline deadline);

  std::string conninfo_;
  pg_conn* conn_ = nullptr;
  bool utf8_ = false;
  std::string refused_state_;
  // Whether this connection's reused statements go by name, prepared once,
  // or by their text each time; and the names it has prepared.
  enum class Naming { kUnknown, kByName, kByText };
  Naming naming_ = Naming::kUnknown;
  std::unordered_set<std::string> prepared_;
};
