/*
 * Compares derived file names with expected ones, covering separators, control bytes, UTF-8 and a
 * 99-byte name.
 */
#include "tours/ticket_file.h"

#include <gtest/gtest.h>

namespace {

TEST(TicketFileName, StaysInTheWorkingDirectoryAndKeepsTheWholeName) {
  // The explicit length 10 keeps the NUL after "users.txt", which becomes the first of the two
  // underscores.
  const std::pair<std::string, std::string> cases[] = {
      {"ann", "ann_ticket.txt"},
      {"a/b", "a_b_ticket.txt"},
      {"..", ".._ticket.txt"},
      {"/etc/passwd", "_etc_passwd_ticket.txt"},
      {"c:\\x", "c__x_ticket.txt"},
      {std::string("users.txt\0", 10), "users.txt__ticket.txt"},
      {"tab\tbell\a\x7f", "tab_bell___ticket.txt"},
      {"caf\xc3\xa9", "caf\xc3\xa9_ticket.txt"},
      {std::string(99, 'n'), std::string(99, 'n') + "_ticket.txt"},
  };
  for (const auto& [user, file] : cases) EXPECT_EQ(ticket_file_name(user), file) << user;
}

}  // namespace
