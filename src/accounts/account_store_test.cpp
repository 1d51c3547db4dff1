// The hold that failed logins in a row put on an account.
#include "accounts/account_store.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginHold, ThirtySecondsAfterTheFifthFailureDoublingToAQuarterOfAnHour) {
  const struct {
    int64_t failures, seconds;
  } holds[] = {{0, 0},   {1, 0},   {4, 0},    {5, 30},   {6, 60},   {7, 120},
               {8, 240}, {9, 480}, {10, 900}, {11, 900}, {64, 900}, {1000000, 900}};
  for (const auto& h : holds) EXPECT_EQ(hold_seconds(h.failures), h.seconds) << h.failures;
}

TEST(LoginHold, WhatIsLeftOfTheHold) {
  const struct {
    int64_t failures;
    double since;
    int64_t left;
  } cases[] = {
      {4, 0, 0},       // not held back
      {5, 0, 30},      // just failed
      {5, 0.2, 30},    // rounded up: never "try again in 0 seconds"
      {5, 29.5, 1},    // the last second
      {5, 30, 0},      // over
      {6, 30, 30},     // the next failure's longer hold
      {11, 899.9, 1},  // the longest
      {5, -3600, 30},  // a clock set back holds no longer than the hold
  };
  for (const auto& c : cases) {
    LoginFailures failures;
    failures.count = c.failures;
    failures.seconds_since_last = c.since;
    EXPECT_EQ(hold_left(failures), c.left) << c.failures << " failures, " << c.since << " s ago";
  }
}

}  // namespace
