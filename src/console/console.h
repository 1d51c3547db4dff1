// Terminal services: the only code that reads standard input or changes the
// terminal's mode, and the progress line of a long task. Every read flushes
// standard output first, so a prompt is always visible before the program
// waits. At the end of input every read prints one line break and ends the
// process with status 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Puts standard output and standard error on streams whose writes are never
// dropped halfway: one cut short by a signal (EINTR), or by a descriptor left
// non-blocking, goes on until every byte is out or the write truly fails. The
// buffering stays stdio's own: output line by line on a terminal, in blocks
// otherwise; errors unbuffered. Called once, first thing at start-up.
void start_console();

// The longest text a read hands back, in bytes: a word, a line or a password
// typed longer keeps its first kMaxTyped bytes.
constexpr std::size_t kMaxTyped = 99;

// Empties the screen: ANSI clear on a terminal, a form feed when redirected.
void clear_screen();

// Prints the pause prompt and, on a terminal, waits for one key press read
// straight from the terminal; input already buffered stays for the next read.
void wait_for_key();

// Drops the rest of the current line, line break included; drops nothing when
// the last byte read was a line break or nothing has been read yet.
void discard_pending_input();

// Skips white space and reads an optionally signed decimal integer, leaving the
// rest of the line unread. Input that is no number, or a number outside 32
// bits, drops the rest of its line and yields no value.
std::optional<int32_t> read_number();

// Skips white space and reads one word, up to the next white space.
std::string read_word();

// Skips white space (empty lines too) and reads the rest of the line; the line
// break, and a CR right before it, stay out of the text.
std::string read_line();

// A typed password. Its bytes are wiped when it goes, and those it came
// through in the input buffer as soon as it is read, so that no copy of it
// outlives its use in memory or a core dump.
class Secret {
 public:
  Secret() = default;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {}
  Secret& operator=(Secret&&) = delete;
  Secret(const Secret&) = delete;
  ~Secret();
  std::string_view view() const { return text_; }

 private:
  friend Secret read_password();
  friend Secret read_password_line(const char* prompt, bool& ended);
  std::string text_;
};

// As read_line, without echo when standard input is a terminal; the line
// break that ends the text is still shown.
Secret read_password();

// Prints prompt and reads as read_password, but only the next line: an
// empty one, or one of white space alone, gives an empty text. At the end of input ended is set, and
// the program goes on. The line break is shown either way: by the terminal,
// or printed when the input is not one, so that the output reads the same.
Secret read_password_line(const char* prompt, bool& ended);

// Prints prompt and reads the next line, shown as it is typed, leading
// white space left out: a staff's confirmation. At the end of input ended
// is set and the text is empty.
std::string read_answer_line(const char* prompt, bool& ended);

// Reads the very next byte, whatever it is.
char read_char();

// Standard input's descriptor, for a reader that takes a whole stream of
// records from it: a command run with no dialogue, that reads nothing else.
int input_descriptor();

// Shows on standard error, when it is a terminal, a line of how far a long
// task has come, rewritten in place: done of total, the rate, the time left.
// Nothing shows for the first half second, so that a quick task shows none.
class Progress {
 public:
  Progress(const char* what, std::size_t total);
  // Clears the line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void update(std::size_t done);

 private:
  const char* what_;
  std::size_t total_;
  bool shown_ = false;
  double start_;
};

// How many columns standard output has: its terminal's, when it is a
// terminal that knows its width; else COLUMNS, when it is a positive number;
// else 80.
int terminal_columns();

// How many rows standard error has when it is a terminal that knows its
// height; 0 otherwise.
int error_terminal_rows();
