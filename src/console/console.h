// Terminal services: the only code that reads standard input or changes the
// terminal's mode. Every read flushes standard output first, so a prompt is
// always visible before the program waits. At the end of input every read
// prints one line break and ends the process with status 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Longest text any read hands back; longer input keeps its first kMaxText bytes.
constexpr std::size_t kMaxText = 99;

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

// As read_line, without echo when standard input is a terminal; the line
// break that ends the text is still shown.
std::string read_password();

// Reads the very next byte, whatever it is.
char read_char();
