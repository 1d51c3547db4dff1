// A full session under valgrind's memcheck: no memory error and no leak.
#include <gtest/gtest.h>

#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

namespace {

// Walks one account through registration, login, booking, status, printing, cancellation, a
// password change, logout and a login with the new password, so that many paths run under
// memcheck.
TEST(Valgrind, FullSessionHasNoErrorAndNoLeak) {
  if (std::system("valgrind --version >/dev/null 2>&1") != 0) GTEST_FAIL() << "valgrind is not installed";
  TempDir dir;
  RunOptions options;
  // Programs run many times slower under valgrind.
  options.timeout_seconds = 600;
  // The log goes to a file so that r.out holds the program's own output; with --quiet it stays
  // empty unless there is something to report.
  options.wrapper = {"valgrind",
                     "--quiet",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--show-leak-kinds=definite,indirect,possible",
                     "--errors-for-leak-kinds=definite,indirect,possible",
                     "--log-file=" + dir.file("valgrind.log")};
  const std::string session = "1\nann\npw\n2\nann\npw\n1\nBB\n1\n2\n2\n3\n4\n5\npw\nnew pw\n6\n2\nann\nnew pw\n8\n\n";
  RunResult r = run_program(dir.path(), session, options);
  EXPECT_EQ(r.exit_status, 0) << dir.read("valgrind.log");
  EXPECT_EQ(dir.read("valgrind.log"), "");
  EXPECT_NE(r.out.find("You have booked 2 tickets for a sum total of P 10000.000000 for tour code BB\n"),
            std::string::npos);
  // The ticket was printed before the cancellation and outlives it.
  EXPECT_TRUE(dir.exists("ann_ticket.txt"));
  EXPECT_EQ(r.out.substr(r.out.size() - transcript::kFarewell.size()), transcript::kFarewell);
}

}  // namespace
