// A large users file: the program starts, books, cancels and exits, and
// takes in another program's change without holding two lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "accounts/password.h"
#include "fixtures.h"
#include "runner.h"
#include "session.h"
#include "temp_dir.h"
#include "transcript.h"

namespace {

TEST(Scale, HundredThousandAccountsBookAndCancel) {
  TempDir dir;
  const std::string others = users_file_of(100000);
  const std::string last = "last " + hash_password("pw") + " ";
  dir.write("users.txt", others + last + "N/A 0.000000 0\n");
  RunResult r = run_program(dir.path(), "2\nlast\npw\n1\nEE\n1\n3\n2\n" + std::string(8, ' ') + "8\n\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("You have booked 3 tickets for a sum total of P 36000.000000 for tour code EE\n"),
            std::string::npos);
  EXPECT_EQ(dir.read("users.txt"), others + last + "EE 12000.000000 3\n");

  r = run_program(dir.path(), "2\nlast\npw\n4\n8\n\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("A refund of P 36000.000000 for Tour Code EE for 3 tickets"), std::string::npos);
  EXPECT_EQ(dir.read("users.txt"), others + last + "N/A 0.000000 0\n");
}

// A look-up after another program's registration reads the whole file again.
// Its peak stays near the start-up's: the old records are let go before the
// new ones are read. Kept both, it would be half as much again.
TEST(Scale, TakingInAnotherProgramsChangeHoldsOneListAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory aside, so its peaks say nothing of the program's";
#endif
  TempDir dir;
  dir.write("users.txt", email_users_file_of(100000));
  Session program(dir.path());
  ASSERT_TRUE(program.wait_for(transcript::kMainMenu)) << program.out();
  const long at_start = high_water_kib(program.pid());
  ASSERT_GT(at_start, 0);

  RunResult other = run_program(dir.path(), transcript::register_keys("newcomer@example.org", "pw") + "4\n\n");
  ASSERT_EQ(other.exit_status, 0);
  ASSERT_EQ(other.err, "");
  // An unknown name costs no hashing, so the peak is the reload's alone.
  program.type(transcript::login_keys("nobody@example.org", "x"));
  ASSERT_TRUE(program.wait_for("Sorry, no such user record was found\n")) << program.out();
  const long after_reload = high_water_kib(program.pid());
  EXPECT_LT(static_cast<double>(after_reload) / static_cast<double>(at_start), 1.2)
      << "peak at start-up " << at_start << " KiB, across the reload " << after_reload << " KiB";

  // The reload did take the registration in.
  program.type(transcript::login_keys("newcomer@example.org", "pw"));
  EXPECT_TRUE(program.wait_for("Login successful!")) << program.out();
  program.type("\n8\n\n");
  RunResult r = program.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
