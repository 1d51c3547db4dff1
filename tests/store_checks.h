// Checks that one table of a store's unit tests runs against either store.
#pragma once

#include "accounts/account_store.h"

// Two programs' stores of the same accounts, holding ann: each counts a
// failed login of ann, and the second finds one more than the first left;
// once other removes ann, store counts no failure of ann and finds nothing
// to remove. The store's own records are the caller's to look at.
void expect_failures_add_up_until_removal(AccountStore& store, AccountStore& other);
