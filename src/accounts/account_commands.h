// The account commands of the two menus. Each prints its own outcome.
#pragma once

#include "accounts/account_store.h"

// Registers a new client after every other account.
void Adding_Client(AccountStore& accounts);

// Asks for a user name and password and, when they match an account, logs
// the client in.
void login_client(AccountStore& accounts);

// Asks for the current password and, when it matches, for a new one.
void changing_pass(AccountStore& accounts);

// Logs the current client out.
void logout_client();
