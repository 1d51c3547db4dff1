// The real program kept running over pipes, typed at step by step, so that
// several copies can be interleaved in a known order.
#pragma once

#include <sys/types.h>

#include <string>

#include "runner.h"

class Session {
 public:
  // Starts the program in dir; options.in_child, program and timeout apply.
  explicit Session(const std::string& dir, const RunOptions& options = RunOptions());
  // Kills the program if it is still running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends keys to the program's standard input.
  void type(const std::string& keys);
  // Reads the program's output until text appears after everything an
  // earlier wait matched; false when the timeout passes or the output ends.
  bool wait_for(const std::string& text);
  // The same for the program's standard error.
  bool wait_for_error(const std::string& text);
  // Ends the input, reads the rest of the output and waits for the exit.
  RunResult finish();

  pid_t pid() const { return child_.pid; }
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  // Reads until text appears in stream after matched; see wait_for.
  bool wait_in(const std::string& stream, std::size_t& matched, const std::string& text);

  Child child_;
  int timeout_seconds_;
  std::size_t matched_ = 0;
  std::size_t matched_err_ = 0;
  RunResult result_;
};
