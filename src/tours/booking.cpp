#include "tours/booking.h"

#include <cstdio>
#include <string>

#include "accounts/login_state.h"
#include "console/console.h"
#include "tours/catalogue.h"

namespace {

const char kCancelFirst[] = "You must cancel your previous ticket before buying a new one";

}  // namespace

void booking_ticket(AccountStore& accounts) {
  userprofile record;
  if (find_current_client_or_say(accounts, record) != Found::kYes) return;
  if (bars_new_booking(record)) {
    std::puts(kCancelFirst);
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
  // Nothing is booked until the booking is complete: a count that is no
  // number, zero or negative leaves the account as it was.
  std::optional<int32_t> count = read_number();
  if (!count || *count < 1) return;
  // Refused when another terminal booked while this booking was typed.
  if (!tell_change(accounts.book(current_client, place, *price, *count), kCancelFirst)) return;
  std::puts("Bookings Done!!");
  wait_for_key();
}
