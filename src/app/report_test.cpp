/*
 * Checks decimal and report_text on hand-made tallies, so no account store is needed. The counts
 * are chosen so that rounding or a 64-bit overflow would change the expected digits.
 */
#include "app/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// getline drops the "\n" but keeps the "\r", so the CSV lines expected below end in "\r" and the
// table lines do not.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Decimal, EveryDigitOfValuesBeyond64Bits) {
  const Int128 big = Int128(1) << 100;
  const struct {
    Int128 value;
    const char* digits;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {Int128(INT64_MAX) + 1, "9223372036854775808"},
      {big, "1267650600228229401496703205376"},
      {-big, "-1267650600228229401496703205376"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal(c.value), c.digits);
}

// Counts of a size no float, double or 64-bit product holds exactly.
TEST(Report, RevenueIsExactBeyond64BitsAndTheTotalAddsUp) {
  // One entry per package; with the header and the total that makes the 12 lines expected of each
  // layout.
  std::vector<BookingTally> tallies(10);
  tallies[1] = {2, 5};                          // BB, 5000 a ticket
  tallies[9] = {3, Int128(1) << 62};            // JJ, 14000 a ticket
  tallies[4] = {1, (Int128(1) << 62) / 2 + 1};  // EE, a bar of half the width, rounded up
  const std::vector<std::string> csv = lines_of(report_text(tallies, true));
  ASSERT_EQ(csv.size(), 12u);
  EXPECT_EQ(csv[0], "code,name,bookings,tickets,revenue\r");
  EXPECT_EQ(csv[1], "AA,Isla Gigantis Tours,0,0,0\r");
  EXPECT_EQ(csv[2], "BB,Mag-Aso Falls Tours,2,5,25000\r");
  EXPECT_EQ(csv[5], "EE,Whispering Palms Island Resort,1,2305843009213693953,27670116110564327436000\r");
  EXPECT_EQ(csv[10], "JJ,Artistic Diving & Beach Resort,3,4611686018427387904,64563604257983430656000\r");
  // The tickets are 5 + (2^61 + 1) + 2^62, and the bookings 2 + 1 + 3.
  EXPECT_EQ(csv[11], ",Total,6,6917529027641081862,92233720368547758117000\r");

  const std::vector<std::string> table = lines_of(report_text(tallies, false));
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[0], "Code  Package                         Bookings              Tickets                  Revenue");
  EXPECT_EQ(table[1], "AA    Isla Gigantis Tours                    0                    0                        0");
  EXPECT_EQ(table[2],
            "BB    Mag-Aso Falls Tours                    2                    5                    25000  #");
  // 2^61 + 1 tickets against a widest of 2^62 come to just over 20 marks, hence 21.
  EXPECT_EQ(table[5], "EE    Whispering Palms Island Resort         1  2305843009213693953  27670116110564327436000  " +
                          std::string(21, '#'));
  EXPECT_EQ(table[10],
            "JJ    Artistic Diving & Beach Resort         3  4611686018427387904  64563604257983430656000  " +
                std::string(40, '#'));
  // No bar here, and JJ above keeps its full 40: had the total counted as the widest, JJ would
  // have shrunk to 27.
  EXPECT_EQ(table[11], "      Total                                  6  6917529027641081862  92233720368547758117000");
}

}  // namespace
