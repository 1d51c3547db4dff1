#include "tours/booking.h"

#include <cstdio>
#include <string>

#include "accounts/users_file.h"
#include "console/console.h"
#include "tours/catalogue.h"

void booking_ticket(userprofile* head) {
  userprofile* record = find_current_client(head);
  if (record == nullptr) return;
  // A price that is not a number is not 0 either: such a record is booked.
  if (!(record->ticket_price == 0)) {
    std::puts("You must cancel your previous ticket before buying a new one");
    return;
  }
  ShowBrochure();
  discard_pending_input();
  std::puts("\nEnter place code (eg: AA, BB)");
  std::string place = read_line();
  discard_pending_input();
  std::puts("\nWould You Like to Confirm Booking?\n[1] - Yes\n[2] - No");
  char choice = read_char();
  if (choice != '1') return;
  std::optional<float> price = price_for_code(place);
  if (!price) {
    std::puts("That tour code doesn't exist");
    return;
  }
  std::puts("Enter the number of tickets you want to book?");
  // The record changes only once the booking is complete: a count that is no
  // number, zero or negative leaves it as it was.
  std::optional<int32_t> count = read_number();
  if (!count || *count < 1) return;
  record->user_place = place;
  record->ticket_price = *price;
  record->user_numtick = *count;
  WriteToFile(head);
  std::puts("Bookings Done!!");
  wait_for_key();
}
