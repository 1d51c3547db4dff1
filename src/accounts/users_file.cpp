#include "accounts/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accounts/atomic_file.h"
#include "console/console.h"

const char kUsersFile[] = "users.txt";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_text_field(std::string_view field) { return !field.empty() && field.size() <= kMaxText; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  while (digits < field.size() && digits < 9 && is_digit(field[digits])) ++digits;
  if (digits > 0 && (digits == field.size() || field[digits] == '.')) {
    std::size_t i = digits + (digits < field.size());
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
  bool numeric =
      !number.empty() && (is_digit(number[0]) || (number[0] == '.' && number.size() > 1 && is_digit(number[1])));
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

// Where the field that starts at i ends: at the next blank, or tab when the
// line has any. memchr finds them many bytes at a time, which matters for the
// 97-byte tokens.
std::size_t end_of_field(std::string_view body, std::size_t i, bool has_tabs) {
  const char* start = body.data() + i;
  const void* blank = std::memchr(start, ' ', body.size() - i);
  std::size_t end = blank ? static_cast<std::size_t>(static_cast<const char*>(blank) - body.data()) : body.size();
  if (!has_tabs) return end;
  const void* tab = std::memchr(start, '\t', end - i);
  return tab ? static_cast<std::size_t>(static_cast<const char*>(tab) - body.data()) : end;
}

struct Field {
  std::size_t begin;
  std::size_t end;
};

}  // namespace

bool read_users_file(const std::string& path, userprofile*& head, userprofile*& tail, std::string& why,
                     bool say_damaged, FileIdentity* identity) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    if (identity != nullptr) *identity = identity_of(path);
    if (error == ENOENT) return true;
    why = std::strerror(error);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    why = std::strerror(errno);
    ::close(fd);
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
    ::close(fd);
    return false;
  }
  std::string pending;
  std::vector<char> chunk(1 << 16);
  long line_number = 0;
  auto take_line = [&](std::string_view line) {
    ++line_number;
    userprofile* record = parse_user_line(line);
    if (record == nullptr) return;
    if (say_damaged && !is_account(*record)) {
      std::fprintf(stderr, "zandorik: %s line %ld is damaged; it is kept as it is and is no account\n", path.c_str(),
                   line_number);
    }
    (head == nullptr ? head : tail->next) = record;
    tail = record;
  };
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      if (pending.empty()) {
        take_line(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        take_line(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    pending.append(data);
  }
  if (ok && !pending.empty()) take_line(pending);
  ::close(fd);
  return ok;
}

bool write_users_file(const std::string& path, const userprofile* head, std::string& why) {
  AtomicFile file(path, 0600);
  std::string line;
  for (const userprofile* record = head; record != nullptr; record = record->next) {
    line.clear();
    append_user_line(line, *record);
    file.append(line);
  }
  if (file.commit()) return true;
  why = file.error();
  return false;
}

userprofile* parse_user_line(std::string_view line) {
  std::string_view body = line;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);

  // Only the first two fields and the last four matter, so no list of
  // fields is built: loading a large file makes no allocation per field.
  Field first{}, second{}, last[4]{};
  std::size_t n = 0;
  const bool has_tabs = body.find('\t') != std::string_view::npos;
  for (std::size_t i = 0; i < body.size();) {
    if (is_blank(body[i])) {
      ++i;
      continue;
    }
    Field f{i, end_of_field(body, i, has_tabs)};
    i = f.end;
    if (n == 0) first = f;
    if (n == 1) second = f;
    last[n % 4] = f;
    ++n;
  }
  auto text = [&](Field from, Field to) { return body.substr(from.begin, to.end - from.begin); };
  auto from_end = [&](std::size_t k) { return last[(n - k) % 4]; };

  // A clear password from an older file may hold blanks: it is all that
  // stands between the name and the last three fields.
  if (n >= 5) {
    std::string_view name = text(first, first);
    std::string_view password = text(second, from_end(4));
    std::string_view place = text(from_end(3), from_end(3));
    float price;
    int32_t count;
    if (is_text_field(name) && is_text_field(password) && is_text_field(place) &&
        parse_price(text(from_end(2), from_end(2)), price) && parse_count(text(from_end(1), from_end(1)), count)) {
      return new userprofile{
          std::string(name), std::string(password), std::string(place), price, count, nullptr, nullptr};
    }
  }
  bool blank = true;
  for (char c : body) blank = blank && (is_blank(c) || c == '\r' || c == '\v' || c == '\f');
  if (blank) return nullptr;
  auto* record = new userprofile;
  record->user_rawline = std::make_unique<std::string>(line);
  return record;
}

void append_user_line(std::string& out, const userprofile& record) {
  if (!is_account(record)) {
    out.append(*record.user_rawline);
    out.push_back('\n');
    return;
  }
  out.append(record.user_fname).push_back(' ');
  out.append(record.user_password).push_back(' ');
  out.append(record.user_place).push_back(' ');
  append_price(out, record.ticket_price);
  char count[16];
  out.push_back(' ');
  out.append(count, std::to_chars(count, count + sizeof count, record.user_numtick).ptr);
  out.push_back('\n');
}
