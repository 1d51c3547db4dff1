/*
 * Checks that the ten listed codes give their prices and that near misses, such as another case or
 * an added blank, give neither a price nor a match.
 */
#include "tours/catalogue.h"

#include <gtest/gtest.h>

namespace {

TEST(Catalogue, PricesByExactCode) {
  const std::pair<const char*, float> known[] = {
      {"AA", 3000}, {"BB", 5000}, {"CC", 2000}, {"DD", 10000}, {"EE", 12000},
      {"FF", 5000}, {"GG", 7000}, {"HH", 8000}, {"II", 12000}, {"JJ", 14000},
  };
  for (const auto& [code, price] : known) {
    // Stops the test on an empty result, which the next line must not dereference.
    ASSERT_TRUE(price_for_code(code).has_value()) << code;
    EXPECT_EQ(*price_for_code(code), price) << code;
    EXPECT_TRUE(is_tour_code(code)) << code;
  }
  for (const char* other : {"KK", "ZZ", "aa", "Aa", "AA ", " AA", "A", "AAA", "N/A", ""}) {
    EXPECT_FALSE(price_for_code(other).has_value()) << '"' << other << '"';
    EXPECT_FALSE(is_tour_code(other)) << '"' << other << '"';
  }
}

}  // namespace
