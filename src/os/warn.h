// The program's word on standard error: one line, "zandorik: " and then
// what went wrong, written whole, so that no signal or short write leaves
// half of it, and no other line of the program falls into its middle.
#pragma once

// Says the printf-style message as one line.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
