// A large users file: the program starts, books, cancels and exits.
#include <gtest/gtest.h>

#include "accounts/password.h"
#include "fixtures.h"
#include "runner.h"
#include "temp_dir.h"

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

}  // namespace
