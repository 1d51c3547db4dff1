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

const char kUsersFile[] = "users.txt";
const char kChangedWhileRead[] = "it changed while it was read";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_text_field(std::string_view field) { return !field.empty() && field.size() <= kMaxField; }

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

// Where the next byte at or after i that is (kBlank) or is not (!kBlank) a
// blank or tab lies, before end; end if none. Fields end at unpredictable
// places, so eight bytes are looked at in one go: a loop over bytes costs a
// mispredicted branch at every field's end. Words are read only within
// [i, end), so nothing past the line is touched.
template <bool kBlank>
std::size_t find_forward(const char* s, std::size_t i, std::size_t end);
template <bool kBlank>
std::size_t find_backward(const char* s, std::size_t begin, std::size_t end);

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7full;

// The high bit of every byte of w that is a blank or a tab, exactly.
template <bool kBlank>
uint64_t matches(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, 8);
  auto zero_bytes = [](uint64_t x) { return ~(((x & kLows) + kLows) | x | kLows); };
  uint64_t blanks = zero_bytes(w ^ (' ' * kOnes)) | zero_bytes(w ^ ('\t' * kOnes));
  return kBlank ? blanks : ~blanks & ~kLows;
}

template <bool kBlank>
std::size_t find_forward(const char* s, std::size_t i, std::size_t end) {
  for (; i + 8 <= end; i += 8) {
    if (uint64_t m = matches<kBlank>(s + i)) return i + static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
  }
  while (i < end && is_blank(s[i]) != kBlank) ++i;
  return i;
}

// One past the last such byte in [begin, end); begin if none.
template <bool kBlank>
std::size_t find_backward(const char* s, std::size_t begin, std::size_t end) {
  for (; end >= begin + 8; end -= 8) {
    if (uint64_t m = matches<kBlank>(s + end - 8))
      return end - 8 + static_cast<std::size_t>(63 - __builtin_clzll(m)) / 8 + 1;
  }
  while (end > begin && is_blank(s[end - 1]) != kBlank) --end;
  return end;
}
#else
template <bool kBlank>
std::size_t find_forward(const char* s, std::size_t i, std::size_t end) {
  while (i < end && is_blank(s[i]) != kBlank) ++i;
  return i;
}

template <bool kBlank>
std::size_t find_backward(const char* s, std::size_t begin, std::size_t end) {
  while (end > begin && is_blank(s[end - 1]) != kBlank) --end;
  return end;
}
#endif

bool split_fields(std::string_view body, Fields& fields) {
  const char* s = body.data();
  std::size_t name_begin = find_forward<false>(s, 0, body.size());
  const std::size_t name_end = find_forward<true>(s, name_begin, body.size());
  fields.name = body.substr(name_begin, name_end - name_begin);
  std::size_t end = body.size();
  auto field_back = [&] {
    std::size_t stop = find_backward<false>(s, name_end, end);
    end = find_backward<true>(s, name_end, stop);
    return body.substr(end, stop - end);
  };
  fields.count = field_back();
  fields.price = field_back();
  fields.place = field_back();
  end = find_backward<false>(s, name_end, end);
  std::size_t begin = find_forward<false>(s, name_end, end);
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
    ssize_t n = ::pread(fd, scratch.data(), scratch.size(), offset + static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return length;
    const void* nl = std::memchr(scratch.data(), '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) return length + static_cast<std::size_t>(static_cast<const char*>(nl) - scratch.data());
    length += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool read_users_file(const std::string& path, ClientList& list, std::string& why, bool say_damaged,
                     FileIdentity* identity, const char* damaged_note) {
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
  // The index is built once every line is read, which is cheaper than
  // adding the accounts one by one.
  PendingNames to_index;
  std::string pending;
  bool pending_sized = false;
  std::vector<char> chunk(1 << 16);
  off_t offset = 0;
  long line_number = 0;
  auto take_line = [&](std::string_view line, std::string* owner) {
    ++line_number;
    userprofile* record = parse_user_line(line, list.records, owner);
    if (record == nullptr) return;
    if (!is_account(*record)) {
      if (say_damaged) {
        std::fprintf(stderr, "zandorik: %s line %ld is damaged; %s\n", path.c_str(), line_number, damaged_note);
      }
    } else {
      if (!is_password_token(record->user_password)) ++list.clear_passwords;
      to_index.push(record->user_fname.view(), list.records.size() - 1);
    }
    list.link(record);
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
    if (offset == 0) {
      // As many lines as the first chunk suggests, so that a large file's
      // records and index are sized once, and a file of a few long lines
      // is not taken for one of many.
      const std::size_t lines = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
      const std::size_t expected = static_cast<std::size_t>(static_cast<double>(lines) *
                                                            static_cast<double>(info.st_size) / static_cast<double>(n));
      to_index.reserve(expected);
      list.records.reserve(expected);
    }
    offset += n;
    for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      if (pending.empty()) {
        take_line(data.substr(0, nl), nullptr);
      } else {
        pending.append(data.substr(0, nl));
        take_line(pending, &pending);
        pending.clear();
        pending_sized = false;
      }
      data.remove_prefix(nl + 1);
    }
    // A long line is measured before it is gathered, so that it takes its
    // own size in memory rather than up to twice that as a string grows.
    if (!pending_sized && pending.size() + data.size() > kMeasureLinesFrom) {
      std::vector<char> scratch(chunk.size());
      pending.reserve(pending.size() + data.size() + bytes_to_line_end(fd, offset, scratch));
      pending_sized = true;
    }
    pending.append(data);
  }
  if (ok && !pending.empty()) take_line(pending, &pending);
  // More or fewer bytes than the file held when it was opened: someone
  // rewrote it in place meanwhile, and what was read is no version of it.
  if (ok && offset != info.st_size) {
    why = kChangedWhileRead;
    ok = false;
  }
  ::close(fd);
  list.records.settle();
  list.index.add_all(list.records, to_index);
  return ok;
}

bool write_users_file(const std::string& path, const userprofile* head, std::string& why) {
  AtomicFile file(path, 0600);
  std::string line;
  for (const userprofile* record = head; record != nullptr; record = record->next) {
    if (!is_account(*record)) {
      // Straight from the record: a kept line may be very long.
      file.append(*record->user_rawline);
      file.append("\n");
      continue;
    }
    line.clear();
    append_user_line(line, *record);
    file.append(line);
  }
  if (file.commit()) return true;
  why = file.error();
  return false;
}

userprofile* parse_user_line(std::string_view line, RecordArena& records, std::string* owner) {
  std::string_view body = line;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);

  Fields f;
  float price;
  int32_t count;
  if (split_fields(body, f) && is_text_field(f.name) && is_text_field(f.password) && is_text_field(f.place) &&
      parse_price(f.price, price) && parse_count(f.count, count)) {
    userprofile* record = records.make();
    record->user_fname = f.name;
    record->user_password = f.password;
    record->user_place = f.place;
    record->ticket_price = price;
    record->user_numtick = count;
    return record;
  }
  bool blank = true;
  for (char c : body) blank = blank && (is_blank(c) || c == '\r' || c == '\v' || c == '\f');
  if (blank) return nullptr;
  userprofile* record = records.make();
  record->user_rawline =
      owner != nullptr ? std::make_unique<std::string>(std::move(*owner)) : std::make_unique<std::string>(line);
  return record;
}

void append_user_line(std::string& out, const userprofile& record) {
  if (!is_account(record)) {
    out.append(*record.user_rawline);
    out.push_back('\n');
    return;
  }
  out.append(record.user_fname.view()).push_back(' ');
  out.append(record.user_password.view()).push_back(' ');
  out.append(record.user_place.view()).push_back(' ');
  append_price(out, record.ticket_price);
  char count[16];
  out.push_back(' ');
  out.append(count, std::to_chars(count, count + sizeof count, record.user_numtick).ptr);
  out.push_back('\n');
}
