// The program's frame, run end to end: start-up, the main menu, the farewell,
// and the users file as it is loaded and written back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.h"
#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

TEST(Startup, WithoutUsersFileShowsBannerAndMenuAndExits) {
  TempDir dir;
  RunResult r = run_program(dir.path(), kExit);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kFarewell);
  // A missing users.txt is an ordinary first start, so nothing is said about it.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(dir.exists("users.txt")) << "exiting writes nothing";
}

TEST(Startup, BlankLinesFileIsAnEmptyList) {
  TempDir dir;
  // Lines of blanks, tabs or a lone CR are neither accounts nor damaged, so no message comes. The
  // failed login gives no cause to save, so even these bytes must stay as they are.
  const std::string blank = "\n\n   \n\t\r\n\n";
  dir.write("users.txt", blank);
  RunResult r = run_program(dir.path(), login_keys("ann", "pw") + kExit);
  EXPECT_EQ(r.out,
            kBanner + kMainMenu + kLoginPrompts + "Sorry, no such user record was found\n" + kMainMenu + kFarewell);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("users.txt"), blank);
}

TEST(MainMenu, RejectsEntriesOutsideTheMenu) {
  struct Case {
    const char* typed;
    int rejections;
  };
  // Blank lines before an entry are passed over, so "\n\n0\n" is rejected once. A number is taken
  // off by itself, so "7 9" is two entries and two rejections, while an entry that is no number
  // takes the rest of its line with it: "hello world" is rejected once. 99999999999 does not fit
  // 32 bits and must be rejected, not wrapped to some valid choice.
  const Case cases[] = {
      {"0\n", 1},           {"5\n", 1}, {"-1\n", 1}, {"99999999999\n", 1}, {"x\n", 1},
      {"hello world\n", 1}, {"+\n", 1}, {"-\n", 1},  {"7 9\n", 2},         {"\n\n0\n", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunResult r = run_program(dir.path(), std::string(c.typed) + kExit);
    std::string expected = kBanner + kMainMenu;
    for (int i = 0; i < c.rejections; ++i) expected += kInvalid + kMainMenu;
    EXPECT_EQ(r.out, expected + kFarewell) << "typed: " << c.typed;
    EXPECT_EQ(r.exit_status, 0) << "typed: " << c.typed;
  }
}

// An entry is read as scanf reads a number: "+3" is 3.
TEST(MainMenu, AnEntrySignedPlusIsThatEntry) {
  const struct {
    const char* typed;
    std::string screen;
  } cases[] = {
      {"+3\n4\n\n", kBanner + kMainMenu + kBrochure + kMainMenu + kFarewell},
      {"+4\n\n", kBanner + kMainMenu + kFarewell},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = run_program(dir.path(), c.typed);
    EXPECT_EQ(r.out, c.screen) << "typed: " << c.typed;
    EXPECT_EQ(r.exit_status, 0) << "typed: " << c.typed;
  }
}

TEST(MainMenu, EndOfInputAtAnyReadEndsWithStatusZero) {
  // The input stops at a different read each time: at the menu, within or after an entry, between
  // name and password, in a password without its line break, and after the farewell.
  const char* inputs[] = {"", "1", "1\n", "1\nann\n", "2\nann", "2\nann\npw", "4", "4\n"};
  for (const char* input : inputs) {
    TempDir dir;
    RunResult r = run_program(dir.path(), input);
    EXPECT_EQ(r.exit_status, 0) << "input: " << input;
    // Asserted, because back() on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << "input: " << input;
  }
  TempDir dir;
  EXPECT_EQ(run_program(dir.path(), "").out, kBanner + kMainMenu + kEndOfInput);
  // The farewell is followed by one more read, so "4\n" alone still runs into the end of the input
  // and says so.
  EXPECT_EQ(run_program(dir.path(), "4\n").out, kBanner + kMainMenu + kFarewell + kEndOfInput);
}

TEST(MainMenu, BrochureIsFollowedByTheMenuWithoutPause) {
  TempDir dir;
  // No spare line follows the 3: a pause after the brochure would swallow the first line of kExit
  // and change the output.
  RunResult r = run_program(dir.path(), "3\n" + kExit);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kBrochure + kMainMenu + kFarewell);
}

TEST(UsersFile, RoundTripKeepsOrderAndFormatsPrices) {
  TempDir dir;
  const std::string& t = token_for("pw");
  // CR LF lines, and prices written by hand without decimals.
  dir.write("users.txt", "zed " + t + " JJ 14000 3\r\nann " + t + " N/A 0 0\r\nbob " + t + " EE 12000.5 -2\r\n");
  // A registration makes the program write the whole file back.
  RunResult r = run_program(dir.path(), register_keys("cat", "x") + kExit);
  EXPECT_EQ(r.err, "");
  std::string saved = dir.read("users.txt");
  // Order stays as in the file and the new account goes last. CRs are gone, prices get six
  // decimals (14000 becomes 14000.000000, 12000.5 becomes 12000.500000), and a ticket count of -2
  // is carried over unjudged.
  std::string expected_prefix =
      "zed " + t + " JJ 14000.000000 3\nann " + t + " N/A 0.000000 0\nbob " + t + " EE 12000.500000 -2\ncat $argon2id$";
  // The salt in cat's token differs from run to run, so just the start of that line and its last
  // 16 bytes can be compared.
  EXPECT_EQ(saved.substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(saved.substr(saved.size() - 16), " N/A 0.000000 0\n");
}

TEST(UsersFile, DamagedLinesAreReportedAndKeptVerbatim) {
  TempDir dir;
  const std::string& t = token_for("pw");
  // Each line fails in its own way: too few fields, a price that is no number, a fractional count,
  // a count beyond 32 bits, an infinite price, a name of 100 bytes where 99 are kept, and tabs
  // with a closing CR. Four of them begin with ann, so they could be mistaken for the good line
  // further down.
  const std::string damaged[] = {
      "only three fields",
      "ann " + t + " AA notaprice 2",
      "ann " + t + " AA 3000 2.5",
      "ann " + t + " AA 3000 99999999999",
      "ann " + t + " AA inf 1",
      std::string(100, 'n') + " " + t + " N/A 0 0",
      "bad\tline\twith\ttabs\tand\tcr\r",
  };
  std::string file;
  for (const std::string& line : damaged) file += line + "\n";
  file += "ann " + t + " N/A 0.000000 0\n";
  dir.write("users.txt", file);
  // Registering bob forces a save of the whole file; ann's login then shows that her good line is
  // found past the damaged ones of the same name.
  RunResult r = run_program(dir.path(), register_keys("bob", "x") + login_keys("ann", "pw") + "8\n\n");
  std::string expected_err;
  // One message for each damaged line, in file order, and none repeated by the save or the login.
  for (int line = 1; line <= 7; ++line)
    expected_err +=
        "zandorik: users.txt line " + std::to_string(line) + " is damaged; it is kept as it is and is no account\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_NE(r.out.find(kLoginOk), std::string::npos) << "the good line still loads";
  std::string saved = dir.read("users.txt");
  // Asserted, because it also proves saved is at least as long as file; otherwise the substr below
  // could throw.
  ASSERT_EQ(saved.substr(0, file.size()), file) << "damaged lines come back in place, byte for byte";
  EXPECT_EQ(saved.substr(file.size(), 4), "bob ");
}

TEST(UsersFile, DamagedLineIsNoAccountForLoginOrRegistration) {
  TempDir dir;
  // Three fields are too few for an account, so the name ann is still free: login does not find
  // it, and registration takes it without calling it a duplicate.
  dir.write("users.txt", "ann pw N/A\n");
  RunResult r = run_program(dir.path(), login_keys("ann", "pw") + register_keys("ann", "new") + kExit);
  EXPECT_EQ(r.out, kBanner + kMainMenu + kLoginPrompts + "Sorry, no such user record was found\n" + kMainMenu +
                       kRegisterPrompts + kMainMenu + kFarewell);
  std::string saved = dir.read("users.txt");
  // The damaged line is 11 bytes with its break; the new account starts right behind it and does
  // not replace it.
  EXPECT_EQ(saved.substr(0, 11), "ann pw N/A\n");
  EXPECT_EQ(saved.substr(11, 14), "ann $argon2id$");
}

TEST(UsersFile, ClearPasswordsAreReplacedOnDiskAtStartup) {
  TempDir dir;
  // The first field is the name and the last three are the booking, so what lies between is the
  // password, blanks included: bob's is "two words here".
  dir.write("users.txt", "ann secret N/A 0.000000 0\nbob two words here AA 3000.000000 1\n");
  // With no input the program ends at its first read, so the passwords can have been replaced by
  // nothing but start-up.
  RunResult r = run_program(dir.path(), "");
  EXPECT_EQ(r.err, "");
  std::string saved = dir.read("users.txt");
  EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("words"), std::string::npos) << saved;
  EXPECT_EQ(saved.rfind("ann $argon2id$", 0), 0u) << saved;
  EXPECT_NE(saved.find("\nbob $argon2id$"), std::string::npos) << saved;
  EXPECT_NE(saved.find(" AA 3000.000000 1\n"), std::string::npos) << saved;
  // And both still log in with what they had.
  RunResult again =
      run_program(dir.path(), login_keys("bob", "two words here") + "6\n\n" + login_keys("ann", "secret") + "8\n\n");
  // Entry 6 goes back to the main menu, which lets both logins share one run; entry 8 ends the
  // program from the client menu.
  EXPECT_EQ(again.out, kBanner + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu +
                           "You have been successfully logged out\n" + kAfterEntry + kMainMenu + kLoginPrompts +
                           kLoginOk + kClientMenu + kFarewell);
}

TEST(UsersFile, NewFileIsPrivateAndExistingFileKeepsItsModeAndOwner) {
  TempDir dir;
  run_program(dir.path(), register_keys("ann", "x") + kExit);
  struct stat info;
  ASSERT_EQ(stat(dir.file("users.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Differs from the 0600 of a new file, so a save that replaced the file without carrying its
  // mode over would show.
  chmod(dir.file("users.txt").c_str(), 0640);
  // A save as root over another user's file leaves it theirs.
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  // Giving a file to another user takes root. Anyone else keeps their own ids here, and the chown
  // changes nothing.
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  ASSERT_EQ(chown(dir.file("users.txt").c_str(), owner, group), 0);
  run_program(dir.path(), register_keys("bob", "x") + kExit);
  ASSERT_EQ(stat(dir.file("users.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
  // Without a save, the mode and owner checks above would pass on an untouched file and prove
  // nothing.
  EXPECT_NE(dir.read("users.txt").find("\nbob "), std::string::npos) << "the save was made";
}

}  // namespace
