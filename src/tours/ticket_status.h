// The logged-in client's booking: its status and its cancellation.
#pragma once

#include "accounts/account_store.h"

// Copies the logged-in client's account into record when it holds a booking
// to show or print: a place, a price that is not 0 and a count that is not 0.
// Otherwise tells the client why there is none to show, and gives false.
bool find_booked_ticket(AccountStore& accounts, userprofile& record);

// The booking's total, exact: a float's 24 bits times a count's 32 fit the
// 64 bits of a long double's mantissa, where a double's 53 would round.
long double booking_total(const userprofile& record);

// Prints the booking with its total.
void checking_ticket(AccountStore& accounts);

// Cancels the booking and announces the refund.
void cancelling_ticket(AccountStore& accounts);
