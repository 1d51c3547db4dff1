// Booking one package for a number of tickets.
#pragma once

#include "accounts/account_store.h"

// Books a package for the logged-in client; an account holds one booking at
// a time.
void booking_ticket(AccountStore& accounts);
