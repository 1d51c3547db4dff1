#include "store_checks.h"

#include <gtest/gtest.h>

void expect_failures_add_up_until_removal(AccountStore& store, AccountStore& other) {
  LoginFailures failures;
  ASSERT_EQ(store.count_login_failure("ann", failures), Change::kDone);
  ASSERT_EQ(other.count_login_failure("ann", failures), Change::kDone);
  EXPECT_EQ(failures.count, 2) << "one more than the other program's";
  ASSERT_TRUE(store.login_failures("ann", failures));
  EXPECT_EQ(failures.count, 2);
  userprofile removed;
  ASSERT_EQ(other.remove_account("ann", removed), Change::kDone);
  EXPECT_EQ(store.count_login_failure("ann", failures), Change::kNoAccount);
  EXPECT_EQ(store.remove_account("ann", removed), Change::kNoAccount);
}
