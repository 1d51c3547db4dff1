#include "os/warn.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void write_whole(const char* data, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void warn(const char* format, ...) {
  const int error = errno;  // a caller may still want it
  // On the stack: many of these say that memory ran out. A longer line
  // keeps its start, which names what failed.
  char line[8192] = "zandorik: ";
  const std::size_t prefix = std::strlen(line), room = sizeof line - prefix - 1;
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(line + prefix, room + 1, format, args);
  va_end(args);
  std::size_t length = prefix + (size < 0 ? 0 : std::min(static_cast<std::size_t>(size), room));
  line[length++] = '\n';
  // Whatever stdio holds of standard error goes first, to keep the order.
  std::fflush(stderr);
  write_whole(line, length);
  errno = error;
}
