// Booking, status, cancellation and the ticket file, run end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "runner.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

// Picks Login User, then gives the name and password that record() puts in the account, so the two
// must change together.
const std::string kLogin = "2\nann\npw\n";
const std::string kStart = kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu;
const std::string kDone = "Bookings Done!!\n";
const std::string kNoBooking = "You do not have a ticket booked yet\n";
const std::string kNoCode = "That tour code doesn't exist\n";
const std::string kNotBooked = "You haven't booked a tour yet\n";

std::string record(const std::string& booking) { return account_line("ann", "pw", booking); }
// The fields are tour code, price of one ticket and number of tickets; this is how an account
// without a booking is stored.
const std::string kFree = "N/A 0.000000 0";

// The total is passed as text, so the expected digits are spelled out in the cases instead of
// going through the test's own floating-point formatting.
std::string booked(int count, const std::string& total, const std::string& code) {
  return "You have booked " + std::to_string(count) + " tickets for a sum total of P " + total + " for tour code " +
         code + "\n";
}

std::string refund(const std::string& amount, const std::string& code, int count) {
  return "Your ticket has been successfully cancelled\nA refund of P " + amount + " for Tour Code " + code + " for " +
         std::to_string(count) + " tickets will soon be made to your original source of purchase\n";
}

struct Case {
  const char* what;
  std::string booking_before;  // the record's last three fields in the file
  std::string keys;            // typed after logging in, before Exit
  std::string screen;          // shown after the logged-in menu, before the farewell
  // The same three fields once the program has ended; equal to booking_before where the dialogue
  // must change nothing.
  std::string booking_after;
};

TEST(Tours, Dialogues) {
  const Case cases[] = {
      {"AA for 2 is booked and stored", kFree, "1\nAA\n1\n2\n",
       kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu, "AA 3000.000000 2"},
      {"JJ", kFree, "1\nJJ\n1\n1\n", kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu,
       "JJ 14000.000000 1"},
      {"CC", kFree, "1\nCC\n1\n5\n", kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu,
       "CC 2000.000000 5"},
      {"a lower-case code is no code, said after the confirmation", kFree, "1\naa\n1\n",
       kBookingPrompts + kNoCode + kAfterEntry + kClientMenu, kFree},
      {"an unknown code", kFree, "1\nZZ\n1\n", kBookingPrompts + kNoCode + kAfterEntry + kClientMenu, kFree},
      {"a code with a trailing blank", kFree, "1\nAA \n1\n", kBookingPrompts + kNoCode + kAfterEntry + kClientMenu,
       kFree},
      // Then a cancellation and a save: a booking refused at its
      // confirmation left nothing behind, not even its tour code.
      {"confirmation 2", kFree, "1\nAA\n2\n4\n5\nwrong\n",
       kBookingPrompts + kAfterEntry + kClientMenu + kNotBooked + kAfterEntry + kClientMenu +
           "Enter your current password to continue:\n" + kAfterEntry + kClientMenu,
       kFree},
      {"an empty confirmation line", kFree, "1\nAA\n\n", kBookingPrompts + kAfterEntry + kClientMenu, kFree},
      {"12 at the confirmation confirms and books 2", kFree, "1\nBB\n12\n",
       kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu, "BB 5000.000000 2"},
      {"count 0 books nothing", kFree, "1\nAA\n1\n0\n", kBookingPrompts + kCountPrompt + kAfterEntry + kClientMenu,
       kFree},
      {"a negative count books nothing", kFree, "1\nAA\n1\n-3\n",
       kBookingPrompts + kCountPrompt + kAfterEntry + kClientMenu, kFree},
      {"a count that is no number books nothing", kFree, "1\nAA\n1\nx\n",
       kBookingPrompts + kCountPrompt + kAfterEntry + kClientMenu, kFree},
      // Read as scanf reads a number: a sign straight before the digits.
      {"a count signed + books that many", kFree, "1\nAA\n1\n+3\n",
       kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu, "AA 3000.000000 3"},
      {"a sign parted from its digits is no count", kFree, "1\nAA\n1\n+ 3\n",
       kBookingPrompts + kCountPrompt + kAfterEntry + kClientMenu, kFree},
      {"an entry signed + is that entry", "BB 5000.000000 2", "+2\n",
       booked(2, "10000.000000", "BB") + kAfterEntry + kClientMenu, "BB 5000.000000 2"},
      {"an empty line at the code prompt is passed over", kFree, "1\n\n  \nDD\n1\n1\n",
       kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu, "DD 10000.000000 1"},
      {"a second booking is refused before the brochure", "AA 3000.000000 2", "1\n",
       kCancelFirst + kAfterEntry + kClientMenu, "AA 3000.000000 2"},
      {"status", "BB 5000.000000 2", "2\n", booked(2, "10000.000000", "BB") + kAfterEntry + kClientMenu,
       "BB 5000.000000 2"},
      {"status without a booking", kFree, "2\n", kNoBooking + kAfterEntry + kClientMenu, kFree},
      {"a total beyond a float's precision is exact", "JJ 16777215.000000 3", "2\n",
       booked(3, "50331645.000000", "JJ") + kAfterEntry + kClientMenu, "JJ 16777215.000000 3"},
      {"a total beyond a double's precision is exact", "JJ 16777215.000000 2147483647", "2\n4\n",
       booked(2147483647, "36028794854703105.000000", "JJ") + kAfterEntry + kClientMenu +
           refund("36028794854703105.000000", "JJ", 2147483647) + kAfterEntry + kClientMenu,
       kFree},
      {"cancellation refunds every ticket, then a new booking is allowed", "BB 5000.000000 2", "4\n2\n1\nCC\n1\n1\n",
       refund("10000.000000", "BB", 2) + kAfterEntry + kClientMenu + kNoBooking + kAfterEntry + kClientMenu +
           kBookingPrompts + kCountPrompt + kDone + kPause + kAfterEntry + kClientMenu,
       "CC 2000.000000 1"},
      {"cancellation without a booking", kFree, "4\n", kNotBooked + kAfterEntry + kClientMenu, kFree},
      {"a hand-edited booking of 0 tickets: no status, but cancellable", "AA 3000.000000 0", "2\n4\n",
       kNoBooking + kAfterEntry + kClientMenu + refund("0.000000", "AA", 0) + kAfterEntry + kClientMenu, kFree},
      {"entries typed ahead on one line", "BB 5000.000000 2", "2 3\n",
       booked(2, "10000.000000", "BB") + kAfterEntry + kClientMenu + kAfterEntry + kClientMenu, "BB 5000.000000 2"},
  };
  for (const auto& store : both_stores()) {
    for (const Case& c : cases) {
      TempDir dir;
      store->seed(dir, record(c.booking_before));
      RunResult r = run_program(dir.path(), kLogin + c.keys + kExitLoggedIn, store->options());
      EXPECT_EQ(r.out, kStart + c.screen + kFarewell) << store->name() << ": " << c.what;
      EXPECT_EQ(r.err, "") << store->name() << ": " << c.what;
      EXPECT_EQ(store->contents(dir), record(c.booking_after)) << store->name() << ": " << c.what;
    }
  }
}

// The booker is second in the file, so the rewrite has to find the right line. Comparing the whole
// file also shows that zed's line and the order of the accounts are unchanged.
TEST(Tours, BookingRewritesOnlyTheBookersLine) {
  TempDir dir;
  const std::string first = account_line("zed", "pw", kFree);
  dir.write("users.txt", first + record(kFree));
  run_program(dir.path(), kLogin + "1\nAA\n1\n2\n" + kExitLoggedIn);
  EXPECT_EQ(dir.read("users.txt"), first + record("AA 3000.000000 2"));
}

// What the file holds for record("BB 5000.000000 2"): the total is 2 x 5000, worked out from the
// stored price and count.
const std::string kTicket =
    "TOURISM TICKET\n===============\n\nEmail ID: ann\nTour Code: BB\nTicket Cost: P 5000.000000\n"
    "Number of tickets: 2\nTotal Cost: P 10000.000000\n";

// Comparing the whole file catches a second print that appends to the first.
TEST(TicketFile, PrintedTwiceHoldsOneTicket) {
  TempDir dir;
  dir.write("users.txt", record("BB 5000.000000 2"));
  RunResult r = run_program(dir.path(), kLogin + "3\n3\n" + kExitLoggedIn);
  // A successful print shows no message of its own, only the pause and the menu again.
  EXPECT_EQ(r.out, kStart + kAfterEntry + kClientMenu + kAfterEntry + kClientMenu + kFarewell);
  EXPECT_EQ(dir.read("ann_ticket.txt"), kTicket);
}

TEST(TicketFile, NotPrintedWithoutABookingAndKeptAfterACancellation) {
  TempDir dir;
  dir.write("users.txt", record("BB 5000.000000 2"));
  // Prints, cancels, then tries to print again: the last entry finds no booking and must leave the
  // existing file alone.
  RunResult r = run_program(dir.path(), kLogin + "3\n4\n3\n" + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kAfterEntry + kClientMenu + refund("10000.000000", "BB", 2) + kAfterEntry + kClientMenu +
                       kNoBooking + kAfterEntry + kClientMenu + kFarewell);
  EXPECT_EQ(dir.read("ann_ticket.txt"), kTicket) << "the old ticket stays on disk";

  // A second directory is needed because the first already holds a ticket, which would hide one
  // wrongly made here.
  TempDir fresh;
  fresh.write("users.txt", record(kFree));
  run_program(fresh.path(), kLogin + "3\n" + kExitLoggedIn);
  EXPECT_FALSE(fresh.exists("ann_ticket.txt"));
}

// The user name becomes part of the ticket's file name, so characters that could end or redirect a
// path must not reach the file system. The expected names show a slash, backslash, colon and null
// byte each turned into one underscore, as in c:\d becoming c__d, while dots stay.
TEST(TicketFile, NamesThatCouldLeaveTheDirectoryStayInIt) {
  struct NameCase {
    std::string user;
    std::string file;
  };
  // The name with a null byte is built with its length, 9 + 1 + 1 = 11, since a plain literal
  // would stop at the null. Cut there, the path would be users.txt itself, which is why the
  // accounts are compared after the ticket is printed.
  const NameCase cases[] = {
      {"a/b", "a_b_ticket.txt"},
      {"../up", ".._up_ticket.txt"},
      {"c:\\d", "c__d_ticket.txt"},
      {std::string("users.txt\0x", 11), "users.txt_x_ticket.txt"},
      {std::string(99, 'n'), std::string(99, 'n') + "_ticket.txt"},
  };
  for (const NameCase& c : cases) {
    TempDir dir;
    const std::string users = account_line(c.user, "pw", "AA 3000.000000 1");
    dir.write("users.txt", users);
    // The login is spelled out because the name varies; kStart still fits, as typed keys do not
    // appear in the redirected output.
    RunResult r = run_program(dir.path(), "2\n" + c.user + "\npw\n3\n" + kExitLoggedIn);
    EXPECT_EQ(r.out, kStart + kAfterEntry + kClientMenu + kFarewell) << c.file;
    std::string ticket = dir.read(c.file);
    // These 42 characters end just before the user name, so the check does not depend on how odd
    // names are printed. A missing file reads as empty and fails here too.
    EXPECT_EQ(ticket.substr(0, 42), "TOURISM TICKET\n===============\n\nEmail ID: ") << c.file;
    EXPECT_EQ(dir.read("users.txt"), users) << "the users file survives the ticket: " << c.file;
  }
}

// A new ticket is a plain file of the user's umask; one printed again keeps
// the mode it was given, whatever the umask.
TEST(TicketFile, ANewTicketFollowsTheUmaskAndAnOldOneKeepsItsMode) {
  const struct {
    const char* what;
    mode_t umask;
    mode_t before;  // the old ticket's mode, or 0 for none
    mode_t after;
  } cases[] = {
      {"new, under 022", 022, 0, 0644},
      {"new, under 077", 077, 0, 0600},
      {"new, under 027", 027, 0, 0640},
      {"old of 0644, under 077", 077, 0644, 0644},
      {"old of 0600, under 022", 022, 0600, 0600},
      {"old of 0640, under 022", 022, 0640, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("users.txt", record("BB 5000.000000 2"));
    if (c.before != 0) {
      dir.write("ann_ticket.txt", "an old ticket\n");
      ASSERT_EQ(chmod(dir.file("ann_ticket.txt").c_str(), c.before), 0);
    }
    RunOptions options;
    const mode_t mask = c.umask;
    options.in_child = [mask] { umask(mask); };
    RunResult r = run_program(dir.path(), kLogin + "3\n" + kExitLoggedIn, options);
    EXPECT_EQ(r.out, kStart + kAfterEntry + kClientMenu + kFarewell);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("ann_ticket.txt"), kTicket);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("ann_ticket.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
  }
}

// The failure shows in two places: a short message on the screen, after which the menu returns and
// the session goes on, and a line on the error output.
TEST(TicketFile, ANameTheFileSystemRefusesIsReported) {
  TempDir dir;
  // A directory already holds the ticket's name, so the file cannot be made.
  ASSERT_EQ(mkdir(dir.file("ann_ticket.txt").c_str(), 0755), 0);
  dir.write("users.txt", record("BB 5000.000000 2"));
  RunResult r = run_program(dir.path(), kLogin + "3\n" + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + "Problem opening the file\n" + kAfterEntry + kClientMenu + kFarewell);
  // rfind from position 0 matches only at the start, so the text after this prefix is left open.
  EXPECT_EQ(r.err.rfind("zandorik: could not write the ticket file", 0), 0u) << r.err;
}

}  // namespace
