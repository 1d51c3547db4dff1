#include "accounts/history.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct Word {
  EventKind kind;
  const char* word;
};

const Word kWords[] = {
    {EventKind::kRegistered, "registered"},
    {EventKind::kLoggedIn, "login"},
    {EventKind::kLoginFailed, "login-failed"},
    {EventKind::kBooked, "booked"},
    {EventKind::kCancelled, "cancelled"},
    {EventKind::kPasswordChanged, "password-changed"},
    {EventKind::kPasswordReset, "password-reset"},
    {EventKind::kImported, "imported"},
    {EventKind::kRemoved, "removed"},
    {EventKind::kUnlocked, "unlocked"},
};

Origin learn_origin() {
  Origin origin;
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "-");
  origin.host = host;
  char terminal[256];
  origin.terminal = ttyname_r(STDIN_FILENO, terminal, sizeof terminal) == 0 ? terminal : "-";
  // The effective user is the one whose rights the change was made with.
  const uid_t uid = geteuid();
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    origin.user = found->pw_name;
  } else {
    origin.user = std::to_string(uid);
  }
  origin.pid = static_cast<long>(getpid());
  return origin;
}

// Whether the event tells of a booking: one made or cancelled, or held by
// an account removed.
bool has_booking(const HistoryEvent& event) {
  return event.kind == EventKind::kBooked || event.kind == EventKind::kCancelled ||
         (event.kind == EventKind::kRemoved && event.count != 0);
}

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

std::string percent_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

const char* event_word(EventKind kind) {
  for (const Word& w : kWords)
    if (w.kind == kind) return w.word;
  return "?";
}

bool event_of_word(std::string_view word, EventKind& kind) {
  for (const Word& w : kWords) {
    if (word == w.word) {
      kind = w.kind;
      return true;
    }
  }
  return false;
}

const Origin& this_origin() {
  static const Origin origin = learn_origin();
  return origin;
}

std::string utc_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

HistoryEvent event_now(EventKind kind, std::string_view name) {
  HistoryEvent event;
  event.kind = kind;
  event.name = std::string(name);
  event.time = utc_now();
  event.origin = this_origin();
  return event;
}

HistoryEvent booking_event(EventKind kind, std::string_view name, std::string_view place, int32_t count, float price) {
  HistoryEvent event = event_now(kind, name);
  event.place = std::string(place);
  event.count = count;
  event.price = price;
  return event;
}

bool since_of(std::string_view date, std::string& since) {
  if (!date.empty() && date.back() == 'Z') date.remove_suffix(1);
  // YYYY-MM-DD, then optionally THH:MM, then optionally :SS.
  const bool day = date.size() >= 10 && digits(date, 0, 4) && date[4] == '-' && digits(date, 5, 2) && date[7] == '-' &&
                   digits(date, 8, 2);
  if (!day) return false;
  const int month = (date[5] - '0') * 10 + (date[6] - '0'), dom = (date[8] - '0') * 10 + (date[9] - '0');
  if (month < 1 || month > 12 || dom < 1 || dom > 31) return false;
  since = std::string(date.substr(0, 10)) + "T00:00:00";
  if (date.size() == 10) return true;
  const bool minutes = date.size() >= 16 && (date[10] == 'T' || date[10] == ' ') && digits(date, 11, 2) &&
                       date[13] == ':' && digits(date, 14, 2);
  if (!minutes) return false;
  since.replace(11, 5, date.substr(11, 5));
  if (date.size() == 16) return true;
  if (date.size() != 19 || date[16] != ':' || !digits(date, 17, 2)) return false;
  since.replace(17, 2, date.substr(17, 2));
  return true;
}

bool on_or_after(std::string_view time, std::string_view since) {
  return since.empty() || time.substr(0, since.size()) >= since;
}

std::string price_decimal(long double price) {
  char text[64];
  std::snprintf(text, sizeof text, "%Lf", price);
  return text;
}

std::string listing_line(const HistoryEvent& event) {
  std::string line = event.time + ' ' + percent_escaped(event.name) + ' ' + event_word(event.kind);
  if (has_booking(event)) {
    line += ' ' + percent_escaped(event.place) + ", " + std::to_string(event.count) + " tickets at P " +
            price_decimal(event.price);
    if (event.kind == EventKind::kCancelled)
      line += ", refund P " + price_decimal(static_cast<long double>(event.price) * event.count);
  }
  line += " (host " + percent_escaped(event.origin.host) + ", terminal " + percent_escaped(event.origin.terminal) +
          ", user " + percent_escaped(event.origin.user) + ", pid " + std::to_string(event.origin.pid) + ")";
  if (!event.done) line += " NOT DONE: the change never reached the accounts";
  return line + '\n';
}

const char kHistoryCsvHeader[] = "time,account,event,code,tickets,price,refund,host,terminal,user,pid,done\r\n";

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_row(const HistoryEvent& event) {
  std::string row = event.time + ',' + csv_field(event.name) + ',' + event_word(event.kind) + ',';
  if (has_booking(event)) {
    row += csv_field(event.place) + ',' + std::to_string(event.count) + ',' + price_decimal(event.price) + ',';
    if (event.kind == EventKind::kCancelled) row += price_decimal(static_cast<long double>(event.price) * event.count);
  } else {
    row += ",,,";
  }
  row += ',' + csv_field(event.origin.host) + ',' + csv_field(event.origin.terminal) + ',' +
         csv_field(event.origin.user) + ',' + std::to_string(event.origin.pid) + ',' + (event.done ? "yes" : "no");
  return row + "\r\n";
}
