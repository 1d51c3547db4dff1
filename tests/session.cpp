/*
 * Drives one running program in steps. type writes keys straight to its input, while the waits
 * pump both output streams into result_ through exchange and search what has gathered there. Each
 * stream keeps its own mark of how far it was matched, and finish hands the rest to
 * finish_program.
 */
#include "session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

Session::Session(const std::string& dir, const RunOptions& options)
    : child_(start_program(dir, options)), timeout_seconds_(options.timeout_seconds) {}

Session::~Session() {
  // After finish the pid is -1, and kill with -1 would signal every process it is allowed to.
  if (child_.pid > 0) {
    kill(child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
  }
  for (int fd : {child_.in, child_.out, child_.err})
    if (fd >= 0) close(fd);
}

void Session::type(const std::string& keys) {
  std::size_t done = 0;
  while (child_.in >= 0 && done < keys.size()) {
    ssize_t n = write(child_.in, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

bool Session::wait_for(const std::string& text) { return wait_in(result_.out, matched_, text); }

bool Session::wait_for_error(const std::string& text) { return wait_in(result_.err, matched_err_, text); }

bool Session::wait_in(const std::string& stream, std::size_t& matched, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  // As sent already equals the size of this empty input, exchange neither writes to nor closes the
  // program's input.
  const std::string nothing_to_send;
  std::size_t sent = 0;
  for (;;) {
    std::size_t at = stream.find(text, matched);
    if (at != std::string::npos) {
      // A text of length 4 found at 10 moves the mark to 14, so waiting for the same prompt again
      // needs a fresh one.
      matched = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (child_.out < 0 && child_.err < 0)) return false;
    // The output's end shows on the next round, once what came is searched.
    exchange(child_, nothing_to_send, sent, result_, static_cast<int>(left.count()));
  }
}

RunResult Session::finish() {
  finish_program(child_, "", 0, timeout_seconds_, result_);
  return result_;
}
