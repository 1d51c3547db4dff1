/*
 * Shows and cancels the logged-in client's booking. Showing starts with a lookup that deals with
 * the missing-ticket message itself, so its caller just returns on false. Cancelling skips that
 * lookup and works from the record the store fills in, which supplies the refund text. Both totals
 * come from the same multiplication.
 */
#include "tours/ticket_status.h"

#include <cstdio>
#include <limits>

#include "accounts/login_state.h"
#include "tours/catalogue.h"

bool find_booked_ticket(AccountStore& accounts, userprofile& record) {
  switch (find_current_client_or_say(accounts, record)) {
    // Skips the message below, since a failed lookup does not show that no ticket is booked.
    case Found::kUnreachable:
      return false;
    case Found::kNo:
      break;
    case Found::kYes:
      // A price that is not a number counts as not 0.
      if (!record.user_place.empty() && !(record.ticket_price == 0) && record.user_numtick != 0) return true;
      break;
  }
  std::puts("You do not have a ticket booked yet");
  return false;
}

// This asks for 24 + 32 = 56 digits, so a platform whose long double is a plain 53-digit double
// fails to build.
static_assert(std::numeric_limits<long double>::digits >= std::numeric_limits<float>::digits + 32,
              "every product of a price and a count must be exact");

long double booking_total(const userprofile& record) {
  // Casting the price first makes the multiplication itself run in long double.
  return static_cast<long double>(record.ticket_price) * record.user_numtick;
}

void checking_ticket(AccountStore& accounts) {
  userprofile record;
  if (!find_booked_ticket(accounts, record)) return;
  std::printf("You have booked %d tickets for a sum total of P %Lf for tour code %.*s\n", record.user_numtick,
              booking_total(record), static_cast<int>(record.user_place.size()), record.user_place.data());
}

void cancelling_ticket(AccountStore& accounts) {
  userprofile before;
  if (!tell_change(accounts.cancel(current_client, tour_codes(), before), "You haven't booked a tour yet",
                   "No such user"))
    return;
  // The refund is what was paid: every ticket, not one.
  std::printf(
      "Your ticket has been successfully cancelled\nA refund of P %Lf for Tour Code %.*s for %d tickets "
      "will soon be made to your original source of purchase\n",
      booking_total(before), static_cast<int>(before.user_place.size()), before.user_place.data(), before.user_numtick);
}
