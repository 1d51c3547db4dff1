// An account's history: every event that befell it, with when and from where,
// so that the staff can tell a client what became of a booking. Events carry
// no password and no token, typed or stored. Each store keeps its own record
// of them (stores/*), written in the same step as the change it tells of.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// What happened to an account.
enum class EventKind {
  kRegistered,
  kLoggedIn,
  kLoginFailed,  // a wrong password for an account that exists
  kBooked,       // place, count and price: the booking made
  kCancelled,    // place, count and price: the booking cleared, refunded whole
  kPasswordChanged,
  kPasswordReset,  // by the staff, --reset-password
  kImported,       // into the database, --import
  kRemoved,
  kUnlocked,
};

// The word an event kind is stored and shown as: "registered", "login", ...
const char* event_word(EventKind kind);
// The kind of a stored word; false for a word that names none.
bool event_of_word(std::string_view word, EventKind& kind);

// Where an event came from: the machine, the terminal ("-" for none), the
// operating-system user and the process.
struct Origin {
  std::string host;
  std::string terminal;
  std::string user;
  long pid = 0;
};

// This process's origin, learnt once.
const Origin& this_origin();

struct HistoryEvent {
  EventKind kind = EventKind::kRegistered;
  std::string name;
  // A booking's or a cancellation's: the tour code, the tickets and the
  // price of one; empty, 0 and 0 for every other kind.
  std::string place;
  int32_t count = 0;
  float price = 0;
  // When, in UTC, as ISO 8601: "2027-01-03T14:20:17Z".
  std::string time;
  Origin origin;
  // false for an event whose change never reached the store: a program
  // killed or failing between the event's record and the change's.
  bool done = true;
};

// An event of kind for the account name, now, from this process.
HistoryEvent event_now(EventKind kind, std::string_view name);
// The same, of a booking or a cancellation.
HistoryEvent booking_event(EventKind kind, std::string_view name, std::string_view place, int32_t count, float price);

// The time now, as HistoryEvent::time spells it.
std::string utc_now();
// DATE as a staff member types it after --since, "2027-01-03" or
// "2027-01-03T14:20" or "2027-01-03T14:20:17" (a trailing Z allowed, a
// blank for the T too), as the 19 characters "YYYY-MM-DDTHH:MM:SS" that
// compare with an event's time as text. false for a date it cannot read.
bool since_of(std::string_view date, std::string& since);
// Whether an event at time is on or after since (as since_of makes it; ""
// for any time).
bool on_or_after(std::string_view time, std::string_view since);

// text with the bytes a terminal would act on, blanks, DEL and % as %XX,
// so that it is one word on a screen or in a file and no escape sequence
// reaches either.
std::string percent_escaped(std::string_view text);

// Hands every event of a listing to a printer, in order.
using EventSink = std::function<void(const HistoryEvent&)>;

// An event as a line of the staff's listing, line break included. Bytes of
// the name that a terminal would act on, and blanks, are shown as %XX.
std::string listing_line(const HistoryEvent& event);
// The first row of the comma-separated listing, CR LF included.
extern const char kHistoryCsvHeader[];
// An event as a row of the comma-separated listing (RFC 4180), CR LF
// included; the name byte for byte, quoted where it needs to be.
std::string csv_row(const HistoryEvent& event);
// A field for RFC 4180: in quotes, its quotes doubled, when it holds a
// comma, a quote or a line break.
std::string csv_field(std::string_view field);
// The price as the users file writes it, six decimals.
std::string price_decimal(long double price);
