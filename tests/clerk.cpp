/*
 * Drives one running copy of the program over its input and output streams and records what each
 * booking or cancellation appeared to do. The exchanges go through converse, which types keys and
 * reads up to a menu or another expected text, moving seen_ forward so that the next exchange
 * starts after it. log_in comes first, then any number of calls to change, then finish. change
 * picks its action from booked_ and updates it from the text shown.
 */
#include "clerk.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transcript.h"

namespace {

// Once this line has appeared the menu is complete, so converse takes it as the end of an
// exchange.
const char kMenuEnd[] = "Exit - 8\n";
const char kPlacePrompt[] = "Enter place code (eg: AA, BB)\n";
const char kRefund[] = "Your ticket has been successfully cancelled\nA refund of P ";

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The number of tickets a refund names.
int refunded(const std::string& text) {
  // The inner search lands on the "f", past the blank before it, so the next " for " is the one
  // before the count. In "for Tour Code BB for 3 tickets" the number starts 5 bytes further on and
  // gives 3. Without that text the result is -1.
  const std::size_t at = text.find(" for ", text.find("for Tour Code "));
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 5);
}

}  // namespace

Clerk::Clerk(const std::string& dir, const RunOptions& options) : timeout_seconds_(options.timeout_seconds) {
  Child child = start_program(dir, options);
  // A program that stops reading must not make the test die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

Clerk::~Clerk() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting after the kill collects the process, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

// One write may take just part of the keys, so the loop goes on from done. On an error other than
// an interruption the rest is dropped, and the caller notices by the missing output.
void Clerk::type(const std::string& keys) {
  std::size_t done = 0;
  while (in_ >= 0 && done < keys.size()) {
    ssize_t n = write(in_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

bool Clerk::read_some(int ms) {
  // poll ignores negative descriptors, so a stream that is already closed can stay in the list.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int ready = poll(fds, 2, ms);
  if (ready < 0) return errno == EINTR;
  // Any event counts, not just POLLIN, because a hang-up has to be read too.
  if (out_ >= 0 && fds[0].revents != 0) read_into(out_, result_.out);
  if (err_ >= 0 && fds[1].revents != 0) read_into(err_, result_.err);
  // A timeout also gives true while output is open; the caller checks its own deadline.
  return out_ >= 0;
}

std::string Clerk::converse(const std::string& keys, const std::vector<std::string>& stops) {
  type(keys);
  const std::size_t start = seen_;
  std::size_t answered = start;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  for (;;) {
    // Every pause waits for a key.
    for (std::size_t at; (at = result_.out.find(transcript::kPause, answered)) != std::string::npos;) {
      // Moving past the pause gives it exactly one key, although the search is repeated after each
      // read.
      answered = at + transcript::kPause.size();
      type("\n");
    }
    // Searching again from start finds a marker even when it arrived split over two reads.
    std::size_t end = result_.out.find(kMenuEnd, start);
    if (end != std::string::npos) end += std::strlen(kMenuEnd);
    for (const std::string& stop : stops) {
      const std::size_t at = result_.out.find(stop, start);
      // The marker that ends first wins, so that later output is left for the next exchange.
      if (at != std::string::npos && (end == std::string::npos || at + stop.size() < end)) end = at + stop.size();
    }
    if (end != std::string::npos) {
      seen_ = end;
      return result_.out.substr(start, end - start);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On failure seen_ stays put, so text that arrives late is still seen by the next call.
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return "";
  }
}

bool Clerk::log_in(const std::string& name, const std::string& password) {
  // Types nothing: this waits for the opening menu and moves past it. Otherwise the stop in the
  // next call would match that old menu before the login was answered.
  if (converse("", {transcript::kMainMenu}).empty()) return false;
  return has(converse(transcript::login_keys(name, password), {transcript::kMainMenu}), "Login successful!");
}

Clerk::Outcome Clerk::change(int count) {
  // Filled in before any key is typed, so expected and unsure describe what was believed before
  // this change.
  Outcome outcome{std::chrono::steady_clock::now(), {}, Kind::kOther, 0, booked_, unsure_, ""};
  std::string shown;
  if (booked_ == 0) {
    // Typed in two steps because a refusal brings back the menu instead of the place prompt, and
    // "BB", "1" and the count would then be taken as menu entries.
    shown = converse("1\n", {kPlacePrompt});
    if (has(shown, kPlacePrompt)) shown += converse("BB\n1\n" + std::to_string(count) + "\n", {});
    if (has(shown, "Bookings Done!!")) {
      outcome.kind = Kind::kBooked;
      outcome.count = booked_ = count;
    } else if (has(shown, "You must cancel your previous ticket")) {
      outcome.kind = Kind::kContradicted;
      // Not 0, so the next call cancels and learns the number from the refund.
      booked_ = -1;
    }
  } else {
    shown = converse("4\n", {});
    if (has(shown, kRefund)) {
      outcome.kind = Kind::kCancelled;
      outcome.count = refunded(shown);
      booked_ = 0;
    } else if (has(shown, "You haven't booked a tour yet")) {
      outcome.kind = Kind::kContradicted;
      booked_ = 0;
    }
  }
  // The failure texts are tried while no clearer outcome was found. They leave booked_ alone, so
  // the next call attempts the same action again.
  if (outcome.kind == Kind::kOther &&
      has(shown, "Sorry, the accounts cannot be reached right now; nothing was changed"))
    outcome.kind = Kind::kUnreachable;
  if (outcome.kind == Kind::kOther && has(shown, "Sorry, that cannot be done right now; nothing was changed"))
    outcome.kind = Kind::kNotDone;
  if (outcome.kind == Kind::kOther && has(shown, "Sorry, the accounts did not confirm that in time"))
    outcome.kind = Kind::kUnconfirmed;
  // A refusal may have been made all the same when its answer was lost; a
  // change told done, or a refusal that names what the account holds,
  // settles it.
  unsure_ = outcome.kind == Kind::kUnreachable || outcome.kind == Kind::kNotDone ||
            outcome.kind == Kind::kUnconfirmed || outcome.kind == Kind::kOther;
  if (outcome.kind == Kind::kOther || outcome.kind == Kind::kContradicted) outcome.text = shown;
  outcome.at = std::chrono::steady_clock::now();
  outcomes_.push_back(outcome);
  return outcome;
}

RunResult Clerk::finish() {
  type("8\n\n");
  // End of input keeps a program that asks for more from waiting forever.
  if (in_ >= 0) close(in_);
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  // Both streams are drained before waiting for the exit, since a program blocked on writing would
  // never get there.
  while (out_ >= 0 || err_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (out_ >= 0 && fds[0].revents != 0) read_into(out_, result_.out);
    if (err_ >= 0 && fds[1].revents != 0) read_into(err_, result_.err);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The process number may now be reused, and -1 keeps the destructor from killing whoever gets
  // it.
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

std::ostream& operator<<(std::ostream& out, Clerk::Kind kind) {
  switch (kind) {
    case Clerk::Kind::kBooked:
      return out << "booked";
    case Clerk::Kind::kCancelled:
      return out << "cancelled";
    case Clerk::Kind::kUnreachable:
      return out << "cannot be reached";
    case Clerk::Kind::kNotDone:
      return out << "cannot be done";
    case Clerk::Kind::kUnconfirmed:
      return out << "not confirmed";
    case Clerk::Kind::kContradicted:
      return out << "contradicted";
    case Clerk::Kind::kOther:
      break;
  }
  return out << "something else";
}
