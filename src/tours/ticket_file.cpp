#include "tours/ticket_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "os/atomic_file.h"
#include "os/signal_hold.h"
#include "os/warn.h"
#include "tours/ticket_status.h"

std::string ticket_file_name(std::string_view user_name) {
  std::string name(user_name);
  for (char& c : name) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, fall below 0x20 and be
    // replaced.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  return name + "_ticket.txt";
}

void printing_ticket(AccountStore& accounts) {
  userprofile record;
  if (!find_booked_ticket(accounts, record)) return;
  char details[512];
  int len = std::snprintf(details, sizeof details,
                          "Tour Code: %.*s\nTicket Cost: P %f\nNumber of tickets: %d\nTotal Cost: P %Lf\n",
                          static_cast<int>(record.user_place.size()), record.user_place.data(),
                          static_cast<double>(record.ticket_price), record.user_numtick, booking_total(record));
  if (len < 0) len = 0;
  if (static_cast<std::size_t>(len) >= sizeof details) len = sizeof details - 1;

  // A new ticket gets the mode a plain file would get under the user's umask.
  mode_t mask = umask(0);
  umask(mask);
  std::string name = ticket_file_name(record.user_fname);
  SignalHold hold;
  AtomicFile file(name, 0666 & ~mask);
  file.append("TOURISM TICKET\n===============\n\n");
  file.append("Email ID: ");
  file.append(record.user_fname.view());
  file.append("\n");
  file.append(std::string_view(details, static_cast<std::size_t>(len)));
  if (!file.commit()) {
    warn("could not write the ticket file (%s)", file.error().c_str());
    std::puts("Problem opening the file");
  }
}
