#include "tours/ticket_status.h"

#include <cstdio>

#include "accounts/users_file.h"
#include "tours/catalogue.h"

bool has_booking(const userprofile& record) {
  // A price that is not a number counts as not 0.
  return !record.user_place.empty() && !(record.ticket_price == 0) && record.user_numtick != 0;
}

double booking_total(const userprofile& record) {
  return static_cast<double>(record.ticket_price) * record.user_numtick;
}

void checking_ticket(userprofile* head) {
  userprofile* record = find_current_client(head);
  if (record == nullptr || !has_booking(*record)) {
    std::puts("You do not have a ticket booked yet");
    return;
  }
  std::printf("You have booked %d tickets for a sum total of P %f for tour code %s\n",
              record->user_numtick, booking_total(*record), record->user_place.c_str());
}

void cancelling_ticket(userprofile* head) {
  userprofile* record = find_current_client(head);
  if (record == nullptr) {
    std::puts("No such user");
    return;
  }
  if (!is_tour_code(record->user_place)) {
    std::puts("You haven't booked a tour yet");
    return;
  }
  // The refund is what was paid: every ticket, not one.
  std::printf(
      "Your ticket has been successfully cancelled\nA refund of P %f for Tour Code %s for %d tickets "
      "will soon be made to your original source of purchase\n",
      booking_total(*record), record->user_place.c_str(), record->user_numtick);
  record->user_place = "N/A";
  record->ticket_price = 0;
  record->user_numtick = 0;
  WriteToFile(head);
}
