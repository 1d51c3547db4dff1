// The agency's view of what was sold: for each package of the brochure, the
// bookings, the tickets and the revenue they bring, from whichever store
// holds the accounts.
#pragma once

#include <string>
#include <vector>

#include "accounts/account_store.h"

// value in decimal digits, a minus sign first when it is negative.
std::string decimal(Int128 value);

// The report of tallies, one per package in the brochure's order: code,
// name, bookings, tickets and revenue (the package's price times its
// tickets, in whole amounts), then a total row. As an aligned table whose
// rows end in a bar of their tickets scaled to the widest, or with csv as
// comma-separated values (RFC 4180) under a header row.
// REQUIRES: tallies has one entry per package.
std::string report_text(const std::vector<BookingTally>& tallies, bool csv);

// Prints the report of the accounts on standard output. false, said on
// standard error, when they cannot be read.
bool print_report(AccountStore& accounts, bool csv);
