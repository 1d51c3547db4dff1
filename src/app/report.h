// The agency's view of what was sold: for each package of the brochure, the
// bookings, the tickets and the revenue they bring, from whichever store
// holds the accounts.
#pragma once

#include <string>
#include <vector>

#include "accounts/account_store.h"

// value in decimal digits, a minus sign first when it is negative.
std::string decimal(Int128 value);

// The report of tallies, one row per package in the brochure's order:
// code, name, bookings, tickets and revenue (the package's price times its
// tickets, in whole amounts); then, when there are any, a row of the
// bookings of codes not in the brochure, whose revenue no price tells; then
// a total row. As an aligned table, revenue in the dialogue's currency,
// whose rows end in a bar of their tickets scaled to the widest, narrowed
// to fit columns as far as the figures leave room; or with csv as
// comma-separated values (RFC 4180) under a header row.
// REQUIRES: tallies has one entry per package.
std::string report_text(const BookingTallies& tallies, bool csv, int columns);

// The line under the table that says how many accounts' logins are held
// back now after failed logins.
std::string held_back_line(int64_t held);

// Prints the report of the accounts on standard output, fitted to its
// width, with how many accounts are held back after failed logins where
// there are any, and each account left out of it for a negative ticket count on
// standard error. false, said on standard error, when they cannot be read
// or there is no users file to read.
bool print_report(AccountStore& accounts, bool csv);
