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
  BookingTallies tallies;
  tallies.places.resize(10);
  tallies.places[1] = {2, 5};                          // BB, 5000 a ticket
  tallies.places[9] = {3, Int128(1) << 62};            // JJ, 14000 a ticket
  tallies.places[4] = {1, (Int128(1) << 62) / 2 + 1};  // EE, a bar of half the width, rounded up
  const std::vector<std::string> csv = lines_of(report_text(tallies, true, 0));
  ASSERT_EQ(csv.size(), 12u);
  EXPECT_EQ(csv[0], "code,name,bookings,tickets,revenue\r");
  EXPECT_EQ(csv[1], "AA,Isla Gigantis Tours,0,0,0\r");
  EXPECT_EQ(csv[2], "BB,Mag-Aso Falls Tours,2,5,25000\r");
  EXPECT_EQ(csv[5], "EE,Whispering Palms Island Resort,1,2305843009213693953,27670116110564327436000\r");
  EXPECT_EQ(csv[10], "JJ,Artistic Diving & Beach Resort,3,4611686018427387904,64563604257983430656000\r");
  EXPECT_EQ(csv[11], ",Total,6,6917529027641081862,92233720368547758117000\r");

  const std::vector<std::string> table = lines_of(report_text(tallies, false, 200));
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[0], "Code  Package                         Bookings              Tickets                    Revenue");
  EXPECT_EQ(table[1], "AA    Isla Gigantis Tours                    0                    0                        P 0");
  EXPECT_EQ(table[2],
            "BB    Mag-Aso Falls Tours                    2                    5                    P 25000  #");
  EXPECT_EQ(table[5], "EE    Whispering Palms Island Resort         1  2305843009213693953  P 27670116110564327436000  " +
                          std::string(21, '#'));
  EXPECT_EQ(table[10],
            "JJ    Artistic Diving & Beach Resort         3  4611686018427387904  P 64563604257983430656000  " +
                std::string(40, '#'));
  EXPECT_EQ(table[11], "      Total                                  6  6917529027641081862  P 92233720368547758117000");
}

// A week's trade: the figures take 65 columns, and the bars what is left.
BookingTallies small_trade() {
  BookingTallies tallies;
  tallies.places.resize(10);
  tallies.places[0] = {1, 1};   // AA, 3000 a ticket
  tallies.places[1] = {2, 5};   // BB, 5000 a ticket
  tallies.places[9] = {3, 40};  // JJ, 14000 a ticket
  return tallies;
}

// The bar of the best seller; the others are scaled to it, rounded up.
std::size_t bar_of(const std::string& line) {
  const std::size_t bar = line.find('#');
  return bar == std::string::npos ? 0 : line.size() - bar;
}

TEST(Report, TheBarsFitTheColumns) {
  const struct {
    int columns;
    std::size_t jj, bb;  // their bars
  } cases[] = {
      {200, 40, 5},  // as wide as bars grow
      {107, 40, 5},  // just room for the widest
      {106, 39, 5},
      {80, 13, 2},
      {68, 1, 1},  // one column of bar, rounded up for each that sold
      {67, 0, 0},  // no room: no bars, the figures whole
      {65, 0, 0},
      {1, 0, 0},
  };
  const BookingTallies tallies = small_trade();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::vector<std::string> table = lines_of(report_text(tallies, false, c.columns));
    ASSERT_EQ(table.size(), 12u);
    EXPECT_EQ(bar_of(table[10]), c.jj) << table[10];
    EXPECT_EQ(bar_of(table[2]), c.bb) << table[2];
    EXPECT_EQ(bar_of(table[1]), c.jj > 0 ? 1u : 0u) << table[1];
    for (const std::string& line : table) {
      EXPECT_LE(line.size(), std::max<std::size_t>(65, static_cast<std::size_t>(c.columns))) << line;
    }
    EXPECT_EQ(table[11], "      Total                                  6       46  P 588000");
  }
  EXPECT_EQ(report_text(tallies, true, 1), report_text(tallies, true, 200)) << "a spreadsheet has no width";
}

// Bookings of a code the brochure lacks count in the totals but bring no
// revenue that a price tells; without any there is no such row.
TEST(Report, BookingsOfOtherCodes) {
  BookingTallies tallies = small_trade();
  tallies.other = {2, 80};
  const std::vector<std::string> table = lines_of(report_text(tallies, false, 80));
  ASSERT_EQ(table.size(), 13u);
  EXPECT_EQ(table[10], "JJ    Artistic Diving & Beach Resort         3       40  P 560000  #######");
  EXPECT_EQ(table[11], "      Other                                  2       80            " + std::string(13, '#'));
  EXPECT_EQ(table[12], "      Total                                  8      126  P 588000");
  const std::vector<std::string> csv = lines_of(report_text(tallies, true, 0));
  ASSERT_EQ(csv.size(), 13u);
  EXPECT_EQ(csv[11], ",Other,2,80,\r");
  EXPECT_EQ(csv[12], ",Total,8,126,588000\r");

  tallies.other = {};
  EXPECT_EQ(lines_of(report_text(tallies, true, 0)).size(), 12u);
  EXPECT_EQ(lines_of(report_text(tallies, false, 80)).size(), 12u);
}

}  // namespace
