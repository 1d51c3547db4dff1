// The account commands of the two menus. Each prints its own outcome.
#pragma once

#include "accounts/userprofile.h"

// Registers a new client at the tail of the list and saves the users file;
// gives back the head, which changes only when the list was empty.
userprofile* Adding_Client(userprofile* head);

// Asks for a user name and password and, when they match an account, logs
// the client in.
void login_client(userprofile* head);

// Asks for the current password and, when it matches, for a new one.
void changing_pass(userprofile* head);

// Logs the current client out.
void logout_client();
