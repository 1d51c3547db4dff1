#include "stores/users_file/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accounts/password.h"
#include "os/atomic_file.h"
#include "os/env.h"
#include "os/path.h"
#include "os/warn.h"

const char kUsersFile[] = "users.txt";
const char kChangedWhileRead[] = "it changed while it was read";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_text_field(std::string_view field) { return !field.empty() && field.size() <= kMaxField; }

// An older scheme's hash may be longer than any other field.
bool is_password_field(std::string_view field) {
  return is_text_field(field) || (field.size() <= kMaxPassword && is_password_token(field));
}

// "+5" is read as 5, as scanf would; "+-5" is no number.
std::string_view without_plus(std::string_view field) {
  if (field.size() > 1 && field[0] == '+' && field[1] != '-') field.remove_prefix(1);
  return field;
}

// A decimal number, read whole: [-]digits[.digits][e[+-]digits].
bool parse_price(std::string_view field, float& price) {
  field = without_plus(field);
  // Prices are whole amounts written as digits, ".", then zeros: read those
  // directly. Below 10^9 the integer converts to the same float that
  // from_chars would round the text to.
  std::size_t digits = 0;
  while (digits < field.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(field[digits]))) ++digits;
  if (digits > 0 && (digits == field.size() || field[digits] == '.')) {
    std::size_t i = digits + (digits < field.size());
    // "%f" writes six zeros: one compare, not a loop, for what every saved price holds.
    if (field.size() - i == 6 && std::memcmp(field.data() + i, "000000", 6) == 0) i += 6;
    while (i < field.size() && field[i] == '0') ++i;
    if (i == field.size()) {
      int32_t whole = 0;
      for (std::size_t d = 0; d < digits; ++d) whole = whole * 10 + (field[d] - '0');
      price = static_cast<float>(whole);
      return true;
    }
  }
  std::string_view number = field.substr(!field.empty() && field[0] == '-' ? 1 : 0);
  // from_chars would also take "inf" and "nan", which are no prices.
  auto digit_at = [&number](std::size_t i) { return std::isdigit(static_cast<unsigned char>(number[i])) != 0; };
  bool numeric = !number.empty() && (digit_at(0) || (number[0] == '.' && number.size() > 1 && digit_at(1)));
  if (!numeric) return false;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, price, std::chars_format::general);
  return ec == std::errc() && ptr == end;
}

bool parse_count(std::string_view field, int32_t& count) {
  field = without_plus(field);
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, count);
  return !field.empty() && ec == std::errc() && ptr == end;
}

// The price as "%f" writes it. Whole prices, which is what every price is,
// skip printf's general float formatting, which costs most of a large save.
void append_price(std::string& out, float price) {
  double value = price;
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !std::signbit(value)) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<long long>(value)).ptr);
    out.append(".000000");
    return;
  }
  char text[64];
  int len = std::snprintf(text, sizeof text, "%f", value);
  out.append(text, static_cast<std::size_t>(len));
}

// A line's fields, found from both of its ends: the name from the left, the
// last three from the right, and the password is all that stands between
// them, which lets a clear password from an older file hold blanks. The
// token in the middle is never scanned, and no line costs more than its
// length, whatever mix of blanks and tabs it holds.
struct Fields {
  std::string_view name, password, place, price, count;
};

bool split_fields(std::string_view body, Fields& fields) {
  const char* s = body.data();
  std::size_t at = 0;
  while (at < body.size() && is_blank(s[at])) ++at;
  const std::size_t name_begin = at;
  while (at < body.size() && !is_blank(s[at])) ++at;
  const std::size_t name_end = at;
  fields.name = body.substr(name_begin, name_end - name_begin);
  std::size_t end = body.size();
  auto field_back = [&] {
    while (end > name_end && is_blank(s[end - 1])) --end;
    const std::size_t stop = end;
    while (end > name_end && !is_blank(s[end - 1])) --end;
    return body.substr(end, stop - end);
  };
  fields.count = field_back();
  fields.price = field_back();
  fields.place = field_back();
  while (end > name_end && is_blank(s[end - 1])) --end;
  std::size_t begin = name_end;
  while (begin < end && is_blank(s[begin])) ++begin;
  fields.password = body.substr(begin, end - begin);
  return !fields.place.empty() && !fields.password.empty();
}

// Lines longer than this are measured before they are gathered.
constexpr std::size_t kMeasureLinesFrom = 1 << 20;

// How many bytes lie from offset to the next line break or the end of the
// file; scratch is a buffer to read into.
std::size_t bytes_to_line_end(int fd, off_t offset, std::vector<char>& scratch) {
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = pread_some(fd, scratch.data(), scratch.size(), offset + static_cast<off_t>(length));
    if (n <= 0) return length;
    const void* nl = std::memchr(scratch.data(), '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) return length + static_cast<std::size_t>(static_cast<const char*>(nl) - scratch.data());
    length += static_cast<std::size_t>(n);
  }
}

// One read of the file into chunk: the bytes read, 0 at its end, or -1 with
// why.
ssize_t read_chunk(int fd, std::vector<char>& chunk, std::string& why) {
  const ssize_t n = read_some(fd, chunk.data(), chunk.size());
  if (n < 0) why = std::strerror(errno);
  return n;
}

// Sizes the list for the whole file at once, from the first chunk's lines:
// a large file's records, texts and index are then laid out once, and a file
// of a few long lines is not taken for one of many. A file's texts never
// take more room than its bytes.
void size_for_file(std::string_view first_chunk, off_t file_size, ClientList& list, PendingNames& to_index) {
  const auto lines = static_cast<double>(std::count(first_chunk.begin(), first_chunk.end(), '\n'));
  const auto expected =
      static_cast<std::size_t>(lines * static_cast<double>(file_size) / static_cast<double>(first_chunk.size()));
  to_index.reserve(expected);
  list.records.reserve(expected, static_cast<std::size_t>(file_size));
}

// What reading one file keeps track of between its lines.
struct LineReader {
  LineReader(const std::string& file_path, ClientList& into, bool say, const char* note)
      : path(file_path), list(into), say_damaged(say), damaged_note(note) {}

  const std::string& path;
  ClientList& list;
  const bool say_damaged;
  const char* const damaged_note;
  // The index is built once every line is read, which is cheaper than
  // adding the accounts one by one.
  PendingNames to_index;
  long line_number = 0;
  std::vector<long>* record_lines = nullptr;
  // A line that runs past the chunk, gathered until its end is read.
  std::string gathered;
  bool gathered_sized = false;

  // One line without its line break; owner, when given, holds it and may be
  // taken by a damaged line's record.
  void take(std::string_view line, std::string* owner) {
    ++line_number;
    userprofile* record = parse_user_line(line, list.records, owner);
    if (record == nullptr) return;
    if (!is_account(*record)) {
      if (say_damaged) {
        warn("%s line %ld is damaged; %s", path.c_str(), line_number, damaged_note);
      }
    } else {
      if (!is_password_token(record->user_password)) ++list.clear_passwords;
      to_index.push(record->user_fname.view(), list.records.size() - 1);
    }
    if (record_lines != nullptr) record_lines->push_back(line_number);
    list.link(record);
  }

  // The whole lines of a chunk; what is left of it waits in gathered.
  std::string_view take_lines(std::string_view data) {
    for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      if (gathered.empty()) {
        take(data.substr(0, nl), nullptr);
      } else {
        gathered.append(data.substr(0, nl));
        take(gathered, &gathered);
        gathered.clear();
        gathered_sized = false;
      }
      data.remove_prefix(nl + 1);
    }
    return data;
  }

  // Keeps the start of a line that the chunk cut off. A long line is
  // measured before it is gathered, so that it takes its own size in memory
  // rather than up to twice that as a string grows.
  void gather(std::string_view rest, int fd, off_t offset, std::size_t chunk_size) {
    if (!gathered_sized && gathered.size() + rest.size() > kMeasureLinesFrom) {
      std::vector<char> scratch(chunk_size);
      gathered.reserve(gathered.size() + rest.size() + bytes_to_line_end(fd, offset, scratch));
      gathered_sized = true;
    }
    gathered.append(rest);
  }

  // The last line, when the file does not end with a line break, and the index.
  void finish(bool whole) {
    if (whole && !gathered.empty()) take(gathered, &gathered);
    list.index.add_all(list.records, to_index);
  }
};

}  // namespace

UsersFileHandle::~UsersFileHandle() {
  if (fd >= 0 && !stream) env().close(fd);
}

bool open_users_file(const std::string& path, UsersFileHandle& file, std::string& why, FileIdentity* identity) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the start-up.
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    if (identity != nullptr) *identity = identity_of(path);
    if (error == ENOENT) return true;
    why = std::strerror(error);
    return false;
  }
  struct stat info;
  if (env().fstat(fd, &info) != 0) {
    why = std::strerror(errno);
    env().close(fd);
    if (identity != nullptr) *identity = identity_of(path);
    return false;
  }
  if (identity != nullptr) *identity = identity_of(info);
  if (S_ISDIR(info.st_mode)) {
    why = "it is a directory";
  } else if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
  }
  if (!why.empty()) {
    env().close(fd);
    return false;
  }
  file.fd = fd;
  file.size = info.st_size;
  return true;
}

bool read_users_records(const UsersFileHandle& file, const std::string& path, ClientList& list, std::string& why,
                        bool say_damaged, const char* damaged_note, std::vector<long>* record_lines) {
  if (file.fd < 0) return true;
  LineReader reader(path, list, say_damaged, damaged_note);
  reader.record_lines = record_lines;
  std::vector<char> chunk(1 << 16);
  off_t offset = 0;
  bool whole = true;
  for (;;) {
    const ssize_t n = read_chunk(file.fd, chunk, why);
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    if (offset == 0 && !file.stream) size_for_file(data, file.size, list, reader.to_index);
    offset += n;
    reader.gather(reader.take_lines(data), file.fd, offset, chunk.size());
  }
  reader.finish(whole);
  // More or fewer bytes than the file held when it was opened: someone
  // rewrote it in place meanwhile, and what was read is no version of it.
  if (whole && !file.stream && offset != file.size) {
    why = kChangedWhileRead;
    whole = false;
  }
  return whole;
}

bool read_users_file(const std::string& path, ClientList& list, std::string& why, bool say_damaged,
                     FileIdentity* identity, const char* damaged_note) {
  UsersFileHandle file;
  return open_users_file(path, file, why, identity) &&
         read_users_records(file, path, list, why, say_damaged, damaged_note);
}

bool write_users_file(const std::string& path, const userprofile* head, std::string& why,
                      const FileIdentity* replacing, FileIdentity* written,
                      const SaveHooks* hooks) {
  AtomicFile file(path, private_or_shared_mode(directory_of(path)));
  std::string line;
  for (const userprofile* record = head; record != nullptr; record = record->next) {
    if (!is_account(*record)) {
      // Straight from the record: a kept line may be very long.
      file.append(damaged_line(*record));
      file.append("\n");
      continue;
    }
    line.clear();
    append_user_line(line, *record);
    file.append(line);
  }
  auto still_there = [&](std::string& not_there) {
    if (replacing != nullptr && !(identity_of(path) == *replacing)) {
      not_there = "it was written by another program than this one meanwhile";
      return false;
    }
    return hooks == nullptr || hooks->flush(not_there);
  };
  const FileIdentity next = file.temporary();
  if (hooks != nullptr) {
    // A change is never stored without its record.
    if (!next.exists) {
      why = file.error().empty() ? std::string("cannot learn the new file's identity") : file.error();
      return false;
    }
    if (!hooks->write(next, why)) return false;
  }
  if (file.commit(still_there)) {
    if (written != nullptr) *written = file.written();
    return true;
  }
  why = file.error();
  return false;
}

userprofile* parse_user_line(std::string_view line, RecordArena& records, std::string* owner) {
  std::string_view body = line;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);

  Fields f;
  float price;
  int32_t count;
  if (split_fields(body, f) && is_text_field(f.name) && is_password_field(f.password) && is_text_field(f.place) &&
      parse_price(f.price, price) && parse_count(f.count, count)) {
    userprofile* record = records.make();
    records.keep(record->user_fname, f.name);
    records.keep(record->user_password, f.password);
    records.keep(record->user_place, f.place);
    record->ticket_price = price;
    record->user_numtick = count;
    return record;
  }
  bool blank = true;
  for (char c : body) blank = blank && (is_blank(c) || c == '\r' || c == '\v' || c == '\f');
  if (blank) return nullptr;
  userprofile* record = records.make();
  record->user_password.keep_line(owner != nullptr ? std::move(*owner) : std::string(line));
  return record;
}

void append_user_line(std::string& out, const userprofile& record) {
  if (!is_account(record)) {
    out.append(damaged_line(record));
    out.push_back('\n');
    return;
  }
  out.append(record.user_fname.view()).push_back(' ');
  record.user_password.append_to(out);
  out.push_back(' ');
  out.append(record.user_place.view()).push_back(' ');
  append_price(out, record.ticket_price);
  char count[16];
  out.push_back(' ');
  out.append(count, std::to_chars(count, count + sizeof count, record.user_numtick).ptr);
  out.push_back('\n');
}
