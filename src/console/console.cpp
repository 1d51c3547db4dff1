#include "console/console.h"

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "os/warn.h"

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

// Reads from standard input as read() does, but waits for input on a
// descriptor left non-blocking by whoever started the program, where read()
// would say EAGAIN: that is no end of input. timeout_ms < 0 waits for ever;
// a timeout gives -1 with errno EAGAIN.
ssize_t read_input(void* into, std::size_t size, int timeout_ms = -1) {
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      int n = ::poll(&ready, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    ssize_t n = ::read(STDIN_FILENO, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) == 0 && timeout_ms >= 0) {
      errno = EAGAIN;
      return -1;
    }
  }
}

bool fill() {
  if (in.at_eof) return false;
  std::fflush(stdout);
  ssize_t n = read_input(in.data, sizeof in.data);
  if (n > 0) {
    in.pos = 0;
    in.len = static_cast<std::size_t>(n);
    return true;
  }
  if (n < 0) warn("cannot read standard input: %s", std::strerror(errno));
  in.at_eof = true;
  return false;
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

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

// Every signal whose default ends the process, and the stop from the
// keyboard: each puts the terminal back before it takes effect.
std::vector<int> guarded_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,  SIGTSTP};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

const std::vector<int> kGuardedSignals = guarded_signals();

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
    // A signal the program was started with ignored stays ignored, and one
    // with a handler of its own keeps it.
    old_.resize(kGuardedSignals.size());
    for (std::size_t i = 0; i < kGuardedSignals.size(); ++i) {
      sigaction(kGuardedSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler == SIG_DFL) sigaction(kGuardedSignals[i], &act, nullptr);
    }
    active_ = true;
    mode_changed = true;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &wanted_mode);
  }
  ~TerminalMode() {
    if (!active_) return;
    restore_terminal();
    mode_changed = false;
    for (std::size_t i = 0; i < kGuardedSignals.size(); ++i) sigaction(kGuardedSignals[i], &old_[i], nullptr);
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  bool active_ = false;
  std::vector<struct sigaction> old_;
};

// Reads up to the end of the line into text, keeping kMaxTyped bytes at most;
// the line break stays unread and a CR right before it is left out.
void rest_of_line(std::string& text) {
  bool ends_in_cr = false;
  for (;;) {
    int c = peek();
    if (c == EOF) return;
    if (c == '\n') break;
    take();
    ends_in_cr = false;
    if (text.size() < kMaxTyped) {
      text.push_back(static_cast<char>(c));
      ends_in_cr = c == '\r';
    }
  }
  if (ends_in_cr) text.pop_back();
}

// Reads one byte straight from the terminal, waiting at most timeout_ms (for
// ever when negative); false when none came.
bool key_byte(unsigned char& byte, int timeout_ms) {
  ssize_t n = read_input(&byte, 1, timeout_ms);
  if (n < 0 && errno == EAGAIN) return false;
  if (n <= 0) end_of_input();
  return true;
}

// One key press, read whole: a key sends one byte, or an escape sequence
// (ESC [ A for an arrow), or a character of several UTF-8 bytes. The bytes
// of one press arrive together, so a short wait for the rest is enough, and
// none of it is left for the next menu to take for an entry.
void read_key() {
  constexpr int kRestOfPress = 50;
  unsigned char byte;
  key_byte(byte, -1);
  if (byte == 0x1b) {
    if (!key_byte(byte, kRestOfPress)) return;  // Esc alone
    if (byte == '[') {
      // Parameters and intermediates, up to the final byte.
      while (key_byte(byte, kRestOfPress) && !(byte >= 0x40 && byte <= 0x7e)) {
      }
      return;
    }
    if (byte == 'O') {
      key_byte(byte, kRestOfPress);
      return;
    }
    // Alt with a key: that key follows, maybe a character of several bytes.
  }
  int continuation = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc0 ? 1 : 0;
  while (continuation-- > 0 && key_byte(byte, kRestOfPress)) {
  }
}

// The write of a stream over a descriptor: stdio's own gives up at the first
// EINTR and drops what it had buffered, so that a line of the dialogue, or
// the news that a booking is stored, never shows. Short of every byte, errno
// says why and stdio marks the stream failed.
ssize_t write_all(void* cookie, const char* data, std::size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      if (n == 0) errno = EIO;
      break;
    }
  }
  return static_cast<ssize_t>(done);
}

// A stream on fd that writes with write_all, buffered as stdio would buffer
// it; the stream given back when one cannot be made.
FILE* stream_on(int fd, FILE* fallback, bool unbuffered) {
  cookie_io_functions_t io{};
  io.write = write_all;
  FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
  if (stream == nullptr) return fallback;
  // stdio's own choice for a descriptor: the file's block size, lines on a
  // terminal.
  struct stat st {};
  std::size_t size = fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<std::size_t>(st.st_blksize) : BUFSIZ;
  int mode = unbuffered ? _IONBF : isatty(fd) ? _IOLBF : _IOFBF;
  setvbuf(stream, nullptr, mode, unbuffered ? 0 : size);
  return stream;
}

}  // namespace

void start_console() {
  std::fflush(stdout);
  std::fflush(stderr);
  stdout = stream_on(STDOUT_FILENO, stdout, false);
  stderr = stream_on(STDERR_FILENO, stderr, true);
}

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
    read_key();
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
  if (!std::isdigit(peek())) {
    drop_line();
    return std::nullopt;
  }
  // Accumulate the magnitude in 64 bits and stop counting once it is out of
  // range; the digits are still all taken, so one number is one read.
  int64_t magnitude = 0;
  bool too_big = false;
  while (std::isdigit(peek())) {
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

Secret::~Secret() { sodium_memzero(text_.data(), text_.capacity()); }

std::string read_word() {
  skip_space();
  std::string word;
  while (peek() != EOF && !is_space(peek())) {
    int c = take();
    if (word.size() < kMaxTyped) word.push_back(static_cast<char>(c));
  }
  return word;
}

std::string read_line() {
  skip_space();
  std::string text;
  rest_of_line(text);
  return text;
}

Secret read_password() {
  // ECHONL keeps the line break visible while the text itself is hidden.
  TerminalMode hidden(ECHO, ECHONL);
  Secret password;
  // Room for the whole text at once, so that it never moves and leaves a
  // copy behind on the heap.
  password.text_.reserve(kMaxTyped + 1);
  skip_space();
  rest_of_line(password.text_);
  // Whatever has been read is done with; the rest stays for the next read.
  sodium_memzero(in.data, in.pos);
  return password;
}

Secret read_password_line(const char* prompt, bool& ended) {
  TerminalMode hidden(ECHO, ECHONL);
  // Only once echo is off, so that nothing typed as soon as the prompt shows
  // is echoed.
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  Secret password;
  password.text_.reserve(kMaxTyped + 1);
  ended = peek() == EOF;
  if (!ended) {
    // What read_password skips never reaches a password, so it is no part of one.
    while (peek() != '\n' && peek() != EOF && is_space(peek())) take();
    rest_of_line(password.text_);
    take();
    sodium_memzero(in.data, in.pos);
  }
  if (!isatty(STDIN_FILENO)) std::fputs("\n", stdout);
  return password;
}

std::string read_answer_line(const char* prompt, bool& ended) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  std::string answer;
  ended = peek() == EOF;
  if (ended) return answer;
  while (peek() != '\n' && peek() != EOF && is_space(peek())) take();
  rest_of_line(answer);
  take();
  // Typed on a terminal, the line's break was shown; from a pipe it is
  // printed, so that the output reads the same.
  if (!isatty(STDIN_FILENO)) std::fputs("\n", stdout);
  return answer;
}

char read_char() {
  int c = take();
  if (c == EOF) end_of_input();
  return static_cast<char>(c);
}

namespace {

double seconds_now() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

Progress::Progress(const char* what, std::size_t total) : what_(what), total_(total), start_(seconds_now()) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\x1b[K", stderr);
}

void Progress::update(std::size_t done) {
  double elapsed = seconds_now() - start_;
  if (elapsed < 0.5 || !isatty(STDERR_FILENO)) return;
  shown_ = true;
  double rate = static_cast<double>(done) / elapsed;
  char left[64] = "";
  if (rate > 0) {
    long seconds = static_cast<long>(static_cast<double>(total_ - done) / rate);
    if (seconds >= 3600) {
      std::snprintf(left, sizeof left, ", %ld h %ld min left", seconds / 3600, seconds / 60 % 60);
    } else if (seconds >= 60) {
      std::snprintf(left, sizeof left, ", %ld min %ld s left", seconds / 60, seconds % 60);
    } else {
      std::snprintf(left, sizeof left, ", %ld s left", seconds);
    }
  }
  std::fprintf(stderr, "\r\x1b[Kzandorik: %s: %zu / %zu, %.1f a second%s", what_, done, total_, rate, left);
  std::fflush(stderr);
}

int input_descriptor() { return STDIN_FILENO; }

int terminal_columns() {
  struct winsize size {};
  // A terminal may not know its width (a serial line, a pty nobody sized): 0.
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns != nullptr && *columns >= '0' && *columns <= '9') {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(columns, &end, 10);
    if (*end == '\0' && errno == 0 && value > 0 && value <= INT_MAX) return static_cast<int>(value);
  }
  return 80;
}

int error_terminal_rows() {
  struct winsize size {};
  if (isatty(STDERR_FILENO) && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_row;
  return 0;
}
