#include "app/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "accounts/history.h"
#include "console/console.h"
#include "os/warn.h"
#include "stores/users_file/users_file.h"
#include "tours/catalogue.h"

namespace {

// The longest bar, for the best seller, where the terminal has room; the
// others are scaled to it.
constexpr int kBarWidth = 40;

// Before an amount, as the dialogue prints every price and total.
constexpr char kCurrency[] = "P ";

// What an account holds when it holds no booking.
constexpr std::string_view kNoPlace = "N/A";

// The cells are already text, so both layouts show the same digits. bar_tickets keeps the number
// that scales the bar; 0 means no bar.
struct Row {
  std::string code, name, bookings, tickets, revenue;
  Int128 bar_tickets = 0;
};

std::vector<Row> rows_of(const BookingTallies& tallies) {
  std::vector<Row> rows;
  const std::vector<std::string_view> codes = tour_codes();
  int64_t bookings = 0;
  Int128 tickets = 0, revenue = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const BookingTally& tally = tallies.places[i];
    // Prices are whole amounts, so integers give the revenue to the last digit.
    const Int128 price = static_cast<int64_t>(price_for_code(codes[i]).value_or(0));
    const Int128 sold = tally.tickets * price;
    rows.push_back({std::string(codes[i]), std::string(package_name(codes[i])), std::to_string(tally.bookings),
                    decimal(tally.tickets), decimal(sold), tally.tickets});
    bookings += tally.bookings;
    tickets += tally.tickets;
    revenue += sold;
  }
  // The brochure has no price for them: counted, but of no known revenue.
  const BookingTally& other = tallies.other;
  if (other.bookings > 0) {
    rows.push_back({"", "Other", std::to_string(other.bookings), decimal(other.tickets), "", other.tickets});
    bookings += other.bookings;
    tickets += other.tickets;
  }
  rows.push_back({"", "Total", std::to_string(bookings), decimal(tickets), decimal(revenue), 0});
  return rows;
}

std::string csv_of(const std::vector<Row>& rows) {
  std::string out = "code,name,bookings,tickets,revenue\r\n";
  for (const Row& row : rows) {
    out += csv_field(row.code) + ',' + csv_field(row.name) + ',' + row.bookings + ',' + row.tickets + ',' +
           row.revenue + "\r\n";
  }
  return out;
}

// The min matters in both pad functions: sizes are unsigned, so a text longer than width would
// wrap the subtraction to a huge count.
void pad_left(std::string& out, const std::string& text, std::size_t width) {
  out.append(width - std::min(width, text.size()), ' ');
  out += text;
}

void pad_right(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  out.append(width - std::min(width, text.size()), ' ');
}

std::string table_of(std::vector<Row> rows, int columns) {
  for (Row& row : rows) {
    if (!row.revenue.empty()) row.revenue = kCurrency + row.revenue;
  }
  Row header{"Code", "Package", "Bookings", "Tickets", "Revenue", 0};
  std::size_t width[5] = {};
  Int128 widest = 0;
  auto measure = [&](const Row& row) {
    width[0] = std::max(width[0], row.code.size());
    width[1] = std::max(width[1], row.name.size());
    width[2] = std::max(width[2], row.bookings.size());
    width[3] = std::max(width[3], row.tickets.size());
    width[4] = std::max(width[4], row.revenue.size());
  };
  measure(header);
  for (const Row& row : rows) {
    measure(row);
    widest = std::max(widest, row.bar_tickets);
  }
  // What the figures leave of the line, two blanks before the bar; none at
  // all where they fill it, rather than a bar that tells nothing.
  const long figures = static_cast<long>(width[0] + width[1] + width[2] + width[3] + width[4]) + 8;
  const long bar_width = std::min<long>(kBarWidth, columns - figures - 2);
  auto line = [&](const Row& row) {
    std::string out;
    pad_right(out, row.code, width[0] + 2);
    pad_right(out, row.name, width[1] + 2);
    pad_left(out, row.bookings, width[2]);
    out += "  ";
    pad_left(out, row.tickets, width[3]);
    out += "  ";
    pad_left(out, row.revenue, width[4]);
    if (row.bar_tickets > 0 && bar_width > 0) {
      // Rounded up, so that a package that sold anything shows.
      const Int128 length = (row.bar_tickets * bar_width + widest - 1) / widest;
      out += "  ";
      out.append(static_cast<std::size_t>(length), '#');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + '\n';
  };
  std::string out = line(header);
  for (const Row& row : rows) out += line(row);
  return out;
}

}  // namespace

// Collects digits from the last to the first and reverses them. A negative value is not negated as
// a whole, because the lowest Int128 has no positive counterpart; each remainder is negated
// instead, -7 % 10 being -7. The do loop runs once for 0, giving "0".
std::string decimal(Int128 value) {
  const bool negative = value < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  } while (value != 0);
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

std::string report_text(const BookingTallies& tallies, bool csv, int columns) {
  std::vector<Row> rows = rows_of(tallies);
  return csv ? csv_of(rows) : table_of(std::move(rows), columns);
}

std::string held_back_line(int64_t held) {
  return held == 1 ? "1 account is held back now after failed logins\n"
                   : std::to_string(held) + " accounts are held back now after failed logins\n";
}

bool print_report(AccountStore& accounts, bool csv) {
  // The accounts of no booking asked for by name, so that they are not
  // taken for bookings of codes the brochure does not have.
  std::vector<std::string_view> places = tour_codes();
  places.push_back(kNoPlace);
  BookingTallies tallies;
  if (!accounts.tally_bookings(places, tallies)) {
    warn("the bookings cannot be read; there is no report");
    return false;
  }
  // A page of noughts would pass for an agency that sold nothing.
  if (!accounts.exists()) {
    warn("there is no %s here; there is no report", kUsersFile);
    return false;
  }
  tallies.places.pop_back();
  for (const std::string& name : tallies.negative) {
    warn("the booking of %s holds a negative ticket count; it is left out of the report", name.c_str());
  }
  std::string text = report_text(tallies, csv, csv ? 0 : terminal_columns());
  // Said only when there are any, and never in the rows of a spreadsheet.
  bool held_known = true;
  if (!csv) {
    int64_t held = 0;
    held_known = accounts.count_held_back(held);
    if (held > 0) text += held_back_line(held);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    warn("cannot write the report: %s", std::strerror(errno));
    return false;
  }
  if (!held_known) warn("the failed logins cannot be read; the report does not say how many accounts are held back");
  return held_known;
}
