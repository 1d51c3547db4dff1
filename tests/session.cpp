#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

Session::Session(const std::string& dir, const RunOptions& options) : timeout_seconds_(options.timeout_seconds) {
  Child child = start_program(dir, options);
  // A program that stops reading must not make the test die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

Session::~Session() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

void Session::type(const std::string& keys) {
  std::size_t done = 0;
  while (in_ >= 0 && done < keys.size()) {
    ssize_t n = write(in_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

bool Session::read_some(int ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int ready = poll(fds, 2, ms);
  if (ready < 0) return errno == EINTR;
  if (out_ >= 0 && fds[0].revents != 0) read_into(out_, result_.out);
  if (err_ >= 0 && fds[1].revents != 0) read_into(err_, result_.err);
  return out_ >= 0 || err_ >= 0;
}

bool Session::wait_for(const std::string& text) { return wait_in(result_.out, matched_, text); }

bool Session::wait_for_error(const std::string& text) { return wait_in(result_.err, matched_err_, text); }

bool Session::wait_in(const std::string& stream, std::size_t& matched, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  for (;;) {
    std::size_t at = stream.find(text, matched);
    if (at != std::string::npos) {
      matched = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
    if (!read_some(static_cast<int>(left.count()))) return stream.find(text, matched) != std::string::npos;
  }
}

RunResult Session::finish() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    read_some(static_cast<int>(left.count()));
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}
