#include "stores/users_file/users_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/env.h"
#include "os/path.h"

namespace {

// The most a line can take: twelve fields, the longest three times 255
// bytes escaped. A tail this long holds the last line whole.
constexpr std::size_t kTail = 8192;
constexpr std::size_t kFields = 12;
constexpr std::size_t kChunk = 1 << 20;

void escape_into(std::string& out, std::string_view field) {
  if (field.empty()) {
    out += '-';
    return;
  }
  if (field == "-") {
    out += "%2D";
    return;
  }
  out += percent_escaped(field);
}

std::string escaped(std::string_view field) {
  std::string out;
  escape_into(out, field);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(std::string_view field, std::string& out) {
  out.clear();
  if (field == "-") return true;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    const int high = hex_digit(field[i + 1]), low = hex_digit(field[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// The fields of a line, apart by one blank; false unless there are exactly
// kFields and the last is the "." of a whole line.
bool split(std::string_view line, std::string_view (&fields)[kFields]) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    const std::size_t end = i + 1 == kFields ? line.size() : line.find(' ', at);
    if (end == std::string_view::npos) return false;
    fields[i] = line.substr(at, end - at);
    at = end + 1;
  }
  return fields[kFields - 1] == "." && fields[0].size() == 20;
}

bool parse_change(std::string_view text, ChangeMark& change) {
  unsigned long long generation = 0, number = 0, dev = 0, ino = 0;
  char copy[96];
  if (text.size() >= sizeof copy) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  if (std::sscanf(copy, "%llx:%llx:%llx:%llx", &generation, &number, &dev, &ino) != 4) return false;
  change = {generation, number, dev, ino};
  return true;
}

std::string change_text(const ChangeMark& change) {
  char text[80];
  std::snprintf(text, sizeof text, "%" PRIx64 ":%" PRIx64 ":%" PRIx64 ":%" PRIx64, change.generation, change.number,
                change.dev, change.ino);
  return text;
}

std::string line_of(const std::string& time, const std::string& change, const char* kind, const HistoryEvent& event) {
  std::string line = time + ' ' + change + ' ' + kind + ' ';
  escape_into(line, event.name);
  line += ' ';
  escape_into(line, event.place);
  line += ' ' + std::to_string(event.count) + ' ' + price_decimal(event.price) + ' ';
  escape_into(line, event.origin.host);
  line += ' ';
  escape_into(line, event.origin.terminal);
  line += ' ';
  escape_into(line, event.origin.user);
  line += ' ' + std::to_string(event.origin.pid) + " .\n";
  return line;
}

std::string void_line(const ChangeMark& change) {
  HistoryEvent mark = event_now(EventKind::kRegistered, "");
  return line_of(mark.time, change_text(change), "void", mark);
}

}  // namespace

std::string history_path_of(const std::string& users_path) {
  const std::string base = base_name(users_path);
  const std::size_t cut = base.size() > 4 && base.compare(base.size() - 4, 4, ".txt") == 0 ? 4 : 0;
  return users_path.substr(0, users_path.size() - cut) + ".history";
}

std::string history_line(const HistoryEvent& event, const ChangeMark* change) {
  return line_of(event.time, change != nullptr ? change_text(*change) : "-", event_word(event.kind), event);
}

bool parse_history_line(std::string_view line, HistoryEvent& event, std::string& change, bool& is_void) {
  std::string_view f[kFields];
  if (!split(line, f)) return false;
  is_void = f[2] == "void";
  if (!is_void && !event_of_word(f[2], event.kind)) return false;
  event.time = std::string(f[0]);
  change = std::string(f[1]);
  char* end = nullptr;
  const std::string count(f[5]), price(f[6]), pid(f[10]);
  event.count = static_cast<int32_t>(std::strtol(count.c_str(), &end, 10));
  event.price = std::strtof(price.c_str(), nullptr);
  event.origin.pid = std::strtol(pid.c_str(), nullptr, 10);
  event.done = true;
  return unescape(f[3], event.name) && unescape(f[4], event.place) && unescape(f[7], event.origin.host) &&
         unescape(f[8], event.origin.terminal) && unescape(f[9], event.origin.user);
}

UsersHistory::UsersHistory(std::string path, std::string users_path)
    : path_(std::move(path)), users_path_(std::move(users_path)) {}

UsersHistory::~UsersHistory() {
  if (fd_ >= 0) env().close(fd_);
}

bool UsersHistory::landed(const ChangeMark& change, const ChangeCount& count) const {
  if (count.known && count.generation == change.generation && count.saves >= change.number) return true;
  // Renamed into place, but killed before the counter was advanced.
  const FileIdentity now = identity_of(users_path_);
  return now.exists && static_cast<uint64_t>(now.dev) == change.dev && static_cast<uint64_t>(now.ino) == change.ino;
}

bool UsersHistory::open_for_appending(std::string& why) {
  if (fd_ >= 0) return true;
  const std::string name = base_name(path_);
  for (int attempt = 0; attempt < 4; ++attempt) {
    fd_ = open_regular_file(path_, O_RDWR | O_APPEND);
    if (fd_ >= 0) return true;
    if (errno != ENOENT) break;
    fd_ = open_regular_file(path_, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0 && errno == EEXIST) continue;  // another program made it first
    if (fd_ < 0) break;
    follow_users_file(fd_, users_path_, path_);
    // Its name must outlast a crash as its lines do.
    const int dir = open_retrying(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      env().fsync(dir);
      env().close(dir);
    }
    return true;
  }
  why = (errno == ENOTSUP ? std::string("cannot open ") + name + ": it is not a regular file"
                          : std::string("cannot open ") + name + ": " + std::strerror(errno));
  return false;
}

bool UsersHistory::write_line(const std::string& line, std::string& why) {
  if (write_fully(fd_, line.data(), line.size())) return true;
  why = "cannot write " + base_name(path_) + ": " + std::strerror(errno);
  return false;
}

bool UsersHistory::settle(const ChangeCount& count, std::string& why) {
  if (fd_ < 0) {
    fd_ = open_regular_file(path_, O_RDWR | O_APPEND);
    if (fd_ < 0 && errno == ENOENT) return true;  // nothing recorded yet
    if (fd_ < 0) return open_for_appending(why);
  }
  struct stat info {};
  if (env().fstat(fd_, &info) != 0) {
    why = "cannot read " + base_name(path_) + ": " + std::strerror(errno);
    return false;
  }
  if (info.st_size == 0) return true;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  const std::size_t n = size < kTail ? size : kTail;
  std::vector<char> tail(n);
  if (pread_fully(fd_, tail.data(), n, static_cast<off_t>(size - n)) != static_cast<ssize_t>(n)) {
    why = "cannot read " + base_name(path_) + ": " + (errno != 0 ? std::strerror(errno) : "it was cut short");
    return false;
  }
  std::string_view text(tail.data(), n);
  std::string closing;
  // A line cut short by a program killed as it wrote is ended here, so that
  // the next line starts on a line of its own; it is no event (its save was
  // never renamed), and the last whole line before it is the one to settle.
  if (text.back() != '\n') {
    // Ended with a mark of its own, so that not even a line that lacks only
    // its line break reads as whole.
    closing = "~\n";
    const std::size_t end = text.rfind('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  }
  HistoryEvent event;
  std::string change;
  bool is_void = false;
  bool found = false;
  while (!text.empty() && !found) {
    text.remove_suffix(1);  // its line break
    const std::size_t start = text.rfind('\n');
    const std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
    found = parse_history_line(last, event, change, is_void);
    text = start == std::string_view::npos ? std::string_view() : text.substr(0, start + 1);
  }
  ChangeMark mark;
  if (found && !is_void && parse_change(change, mark) && !landed(mark, count)) closing += void_line(mark);
  return closing.empty() || write_line(closing, why);
}

bool UsersHistory::append(const HistoryEvent& event, const ChangeMark* change, std::string& why) {
  return put(event, change, why) && flush(why);
}

bool UsersHistory::put(const HistoryEvent& event, const ChangeMark* change, std::string& why) {
  made_ = fd_ < 0 && !identity_of(path_).exists;
  if (!open_for_appending(why)) return false;
  if (write_line(history_line(event, change), why)) return true;
  forget_if_made();
  return false;
}

bool UsersHistory::flush(std::string& why) {
  if (env().fsync(fd_) == 0) {
    made_ = false;
    return true;
  }
  why = "cannot flush " + base_name(path_) + " to disk: " + std::strerror(errno);
  forget_if_made();
  return false;
}

void UsersHistory::forget_if_made() {
  // A history made for an event that could not be stored would be one more
  // file for nothing: under the lock, no other program writes to it.
  if (!made_) return;
  env().unlink(path_.c_str());
  env().close(fd_);
  fd_ = -1;
  made_ = false;
}

bool UsersHistory::mark_not_done(const ChangeMark& change) {
  std::string why;
  return fd_ >= 0 && write_line(void_line(change), why);
}

bool UsersHistory::read(std::string_view name, std::string_view since, const ChangeCount& count,
                        const EventSink& each, std::string& why) {
  const int fd = open_regular_file(path_, O_RDONLY);
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0) {
    why = "cannot open " + base_name(path_) + ": " + std::strerror(errno);
    return false;
  }
  const std::string wanted = name.empty() ? std::string() : escaped(name);
  // The last change's event is held back until the line after it shows
  // whether it was marked not done.
  bool pending = false, pending_wanted = false;
  std::string pending_change;
  HistoryEvent pending_event;
  auto give_pending = [&](bool done) {
    if (pending && pending_wanted) {
      pending_event.done = done;
      each(pending_event);
    }
    pending = false;
  };
  auto take = [&](std::string_view line) {
    // Only the first four fields of a line of another account are looked
    // at, so that one account's events come in one quick pass.
    std::string_view f[4];
    std::size_t at = 0;
    for (std::string_view& field : f) {
      const std::size_t end = line.find(' ', at);
      if (end == std::string_view::npos) return;  // cut short: no event
      field = line.substr(at, end - at);
      at = end + 1;
    }
    // A line cut short, and ended by the next program: no event.
    if (line.size() < at + 2 || line.compare(line.size() - 2, 2, " .") != 0 || f[0].size() != 20) return;
    const bool is_void = f[2] == "void";
    if (is_void && pending && f[1] == pending_change) {
      give_pending(false);
      return;
    }
    give_pending(true);
    if (is_void) return;
    const bool matches = (wanted.empty() || f[3] == wanted) && on_or_after(f[0], since);
    HistoryEvent event;
    std::string change;
    bool ignored = false;
    if (matches && !parse_history_line(line, event, change, ignored)) return;
    if (f[1] == "-") {
      if (matches) each(event);
      return;
    }
    pending = true;
    pending_wanted = matches;
    pending_change = std::string(f[1]);
    if (matches) pending_event = std::move(event);
  };
  std::vector<char> chunk(kChunk);
  std::string carry;
  bool ok = true;
  for (;;) {
    const ssize_t got = read_some(fd, chunk.data(), chunk.size());
    if (got < 0) {
      why = "cannot read " + base_name(path_) + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    if (!carry.empty()) {
      const std::size_t end = data.find('\n');
      carry.append(data.substr(0, end == std::string_view::npos ? data.size() : end));
      if (end == std::string_view::npos) continue;
      take(carry);
      carry.clear();
      at = end + 1;
    }
    for (;;) {
      const std::size_t end = data.find('\n', at);
      if (end == std::string_view::npos) break;
      take(data.substr(at, end - at));
      at = end + 1;
    }
    carry.assign(data.substr(at));
  }
  env().close(fd);
  if (!ok) return false;
  // A line not ended is one being written, or cut short: no event yet.
  ChangeMark mark;
  if (pending) give_pending(parse_change(pending_change, mark) && landed(mark, count));
  return true;
}
