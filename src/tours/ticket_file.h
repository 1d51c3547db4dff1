// The ticket file: the booking written out for the client to keep.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_store.h"

// The ticket file's name for a user name: the whole name with "_ticket.txt"
// appended, every byte that could lead out of the working directory or cut
// the name short (slash, backslash, colon, control bytes) turned into "_".
std::string ticket_file_name(std::string_view user_name);

// Writes the logged-in client's booking to the ticket file; prints nothing
// on success.
void printing_ticket(AccountStore& accounts);
