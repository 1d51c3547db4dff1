// The real program kept running on one account of its own, booking and
// cancelling in turn, each outcome noted with the moment it was shown, so
// that many copies can run through a server's failure and each client's
// view be held against what the database keeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "runner.h"

class Clerk {
 public:
  enum class Kind {
    kBooked,        // "Bookings Done!!"
    kCancelled,     // the refund shown
    kUnreachable,   // "Sorry, the accounts cannot be reached right now; ..."
    kNotDone,       // "Sorry, that cannot be done right now; ..."
    kUnconfirmed,   // "Sorry, the accounts did not confirm that in time; ..."
    kContradicted,  // told booked when free, or free when booked
    kOther,         // anything else, or no menu within the time allowed
  };
  struct Outcome {
    std::chrono::steady_clock::time_point began;  // when its first key was typed
    std::chrono::steady_clock::time_point at;     // when its outcome was shown
    Kind kind;
    int count;     // tickets booked, or refunded
    int expected;  // tickets a cancellation should refund; -1 when not known
    // Whether an earlier outcome left it unknown what the account held: a
    // refusal may have been made after all when its answer was lost.
    bool unsure;
    std::string text;  // what was shown, for kOther and kContradicted
  };

  // Starts the program in dir; options.in_child, program and timeout apply.
  Clerk(const std::string& dir, const RunOptions& options);
  // Kills the program if it is still running.
  ~Clerk();
  Clerk(const Clerk&) = delete;
  Clerk& operator=(const Clerk&) = delete;

  // Logs in; whether the client menu came up.
  bool log_in(const std::string& name, const std::string& password);
  // A booking of count tickets of BB when the account is free as far as this
  // clerk knows, a cancellation otherwise.
  // REQUIRES: logged in, and no other program changes this account.
  Outcome change(int count);
  // Types Exit and reads the rest.
  RunResult finish();

  // Tickets the account holds, as far as the outcomes tell: 0 when free,
  // -1 when booked for a number not known.
  int booked() const { return booked_; }
  // Whether an outcome other than done left it unknown what the account
  // holds.
  bool unsure() const { return unsure_; }
  const std::vector<Outcome>& outcomes() const { return outcomes_; }
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  // Types keys, answers every pause with a key, and reads until the client
  // menu has come up again or one of stops is shown; what was shown since.
  // Empty when neither came within the time allowed.
  std::string converse(const std::string& keys, const std::vector<std::string>& stops);
  void type(const std::string& keys);
  bool read_some(int ms);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int timeout_seconds_;
  std::size_t seen_ = 0;
  int booked_ = 0;
  bool unsure_ = false;
  std::vector<Outcome> outcomes_;
  RunResult result_;
};

// The kind's name, for a failing test to show.
std::ostream& operator<<(std::ostream& out, Clerk::Kind kind);
