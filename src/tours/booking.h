// Booking one package for a number of tickets.
#pragma once

#include "accounts/userprofile.h"

// Books a package for the logged-in client and saves the users file; an
// account holds one booking at a time.
void booking_ticket(userprofile* head);
