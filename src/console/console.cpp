#include "console/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Our own buffer over descriptor 0, rather than stdio's, so that the pause can
// read the terminal directly while typed-ahead input stays queued here.
struct InputBuffer {
  char data[4096];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool at_eof = false;
  // The last byte handed out; a line break to start with, so that a discard
  // before the first read drops nothing.
  int last = '\n';
};

InputBuffer in;

// The terminal's mode as found, while we have it changed; restored on every
// way out: normal return, end of input, and fatal or stop signals.
// TCSADRAIN, never TCSAFLUSH: keys typed ahead must not be thrown away.
struct termios saved_mode;
struct termios wanted_mode;
bool mode_changed = false;

void restore_terminal() {
  if (mode_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_mode);
}

[[noreturn]] void end_of_input() {
  restore_terminal();
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::exit(0);
}

bool fill() {
  if (in.at_eof) return false;
  std::fflush(stdout);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, in.data, sizeof in.data);
    if (n > 0) {
      in.pos = 0;
      in.len = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::fprintf(stderr, "zandorik: cannot read standard input: %s\n", std::strerror(errno));
    in.at_eof = true;
    return false;
  }
}

// Next byte without taking it; EOF at the end of input.
int peek() {
  if (in.pos == in.len && !fill()) return EOF;
  return static_cast<unsigned char>(in.data[in.pos]);
}

int take() {
  int c = peek();
  if (c != EOF) {
    ++in.pos;
    in.last = c;
  }
  return c;
}

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void skip_space() {
  for (;;) {
    int c = peek();
    if (c == EOF) end_of_input();
    if (!is_space(c)) return;
    take();
  }
}

// Takes the rest of the line, line break included; at the end of input the
// next read ends the program.
void drop_line() {
  for (;;) {
    int c = take();
    if (c == EOF || c == '\n') return;
  }
}

// Stop and fatal signals put the terminal back before they take effect.
void on_signal(int sig) {
  int saved_errno = errno;
  restore_terminal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  // Only a stop comes back here, on SIGCONT: take the terminal again.
  struct sigaction again {};
  again.sa_handler = on_signal;
  sigemptyset(&again.sa_mask);
  again.sa_flags = SA_RESTART;
  sigaction(sig, &again, nullptr);
  if (mode_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &wanted_mode);
  errno = saved_errno;
}

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Changes the terminal's local flags for one read and puts them back after.
class TerminalMode {
 public:
  TerminalMode(tcflag_t clear, tcflag_t set) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    wanted_mode = saved_mode;
    wanted_mode.c_lflag &= ~clear;
    wanted_mode.c_lflag |= set;
    // VMIN and VTIME matter only outside canonical mode, and on some systems
    // share their slots with VEOF and VEOL.
    if (clear & ICANON) {
      wanted_mode.c_cc[VMIN] = 1;
      wanted_mode.c_cc[VTIME] = 0;
    }
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    // A signal the program was started with ignored stays ignored.
    for (std::size_t i = 0; i < std::size(kGuardedSignals); ++i) {
      sigaction(kGuardedSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kGuardedSignals[i], &act, nullptr);
    }
    active_ = true;
    mode_changed = true;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &wanted_mode);
  }
  ~TerminalMode() {
    if (!active_) return;
    restore_terminal();
    mode_changed = false;
    for (std::size_t i = 0; i < std::size(kGuardedSignals); ++i)
      sigaction(kGuardedSignals[i], &old_[i], nullptr);
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  bool active_ = false;
  struct sigaction old_[std::size(kGuardedSignals)] {};
};

// Reads up to the end of the line into text, keeping kMaxText bytes at most;
// the line break stays unread and a CR right before it is left out.
std::string rest_of_line() {
  std::string text;
  bool ends_in_cr = false;
  for (;;) {
    int c = peek();
    if (c == EOF) return text;
    if (c == '\n') break;
    take();
    ends_in_cr = false;
    if (text.size() < kMaxText) {
      text.push_back(static_cast<char>(c));
      ends_in_cr = c == '\r';
    }
  }
  if (ends_in_cr) text.pop_back();
  return text;
}

}  // namespace

void clear_screen() {
  std::fflush(stdout);
  if (isatty(STDOUT_FILENO)) {
    std::fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
  } else {
    std::fputs("\f", stdout);
  }
  std::fflush(stdout);
}

void wait_for_key() {
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  if (isatty(STDIN_FILENO)) {
    TerminalMode raw(ICANON | ECHO, 0);
    char key;
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) end_of_input();
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

void discard_pending_input() {
  if (in.last == '\n') return;
  drop_line();
}

std::optional<int32_t> read_number() {
  skip_space();
  bool negative = false;
  int c = peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    take();
  }
  if (!is_digit(peek())) {
    drop_line();
    return std::nullopt;
  }
  // Accumulate the magnitude in 64 bits and stop counting once it is out of
  // range; the digits are still all taken, so one number is one read.
  int64_t magnitude = 0;
  bool too_big = false;
  while (is_digit(peek())) {
    int digit = take() - '0';
    if (!too_big) {
      magnitude = magnitude * 10 + digit;
      too_big = magnitude > int64_t{INT32_MAX} + 1;
    }
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (too_big || value > INT32_MAX || value < INT32_MIN) {
    drop_line();
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::string read_word() {
  skip_space();
  std::string word;
  while (peek() != EOF && !is_space(peek())) {
    int c = take();
    if (word.size() < kMaxText) word.push_back(static_cast<char>(c));
  }
  return word;
}

std::string read_line() {
  skip_space();
  return rest_of_line();
}

std::string read_password() {
  // ECHONL keeps the line break visible while the text itself is hidden.
  TerminalMode hidden(ECHO, ECHONL);
  return read_line();
}

char read_char() {
  int c = take();
  if (c == EOF) end_of_input();
  return static_cast<char>(c);
}
