#include "stores/users_file/users_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "accounts/password.h"
#include "fixtures.h"
#include "stores/users_file/file_store.h"
#include "temp_dir.h"

namespace {

const std::string& kToken = kDummyToken;

// One input line and the fields it must give; what names the case in a failure message.
struct Parsed {
  const char* what;
  std::string line;
  std::string name, password, place;
  float price;
  int32_t count;
};

TEST(ParseUserLine, ReadsAccounts) {
  // The name is the first field and place, price and count are the last three, so the password is
  // whatever lies between, inner blanks included: "bob my old  pass JJ 14000.0 -3" gives "my old
  // pass" with both its blanks. Fields of 99 bytes are still accounts, while 100 bytes make a line
  // damaged in the test further down. The NUL case passes its length, 14, because a string built
  // from the bare literal would end at the NUL.
  const Parsed cases[] = {
      {"a written line", "ann " + kToken + " AA 3000.000000 2", "ann", kToken, "AA", 3000, 2},
      {"tabs and runs of blanks", "ann\t" + kToken + "  \t N/A\t0.000000 0", "ann", kToken, "N/A", 0, 0},
      {"a CR before the line break", "ann " + kToken + " BB 5000 1\r", "ann", kToken, "BB", 5000, 1},
      {"a clear password with blanks", "bob my old  pass JJ 14000.0 -3", "bob", "my old  pass", "JJ", 14000, -3},
      {"a plus sign", "bob pw AA +3000 +2", "bob", "pw", "AA", 3000, 2},
      {"a negative zero", "bob pw N/A -0.000000 0", "bob", "pw", "N/A", 0, 0},
      {"the count's extremes", "bob pw AA 1 -2147483648", "bob", "pw", "AA", 1, INT32_MIN},
      {"99-byte fields", std::string(99, 'n') + " " + std::string(99, 'p') + " AA 1 2147483647", std::string(99, 'n'),
       std::string(99, 'p'), "AA", 1, INT32_MAX},
      {"a NUL byte in a field", std::string("a\0b pw N/A 0 0", 14), std::string("a\0b", 3), "pw", "N/A", 0, 0},
  };
  for (const Parsed& c : cases) {
    RecordArena arena;
    userprofile* record = parse_user_line(c.line, arena);
    // Fatal, unlike the checks after it, because they dereference record.
    ASSERT_NE(record, nullptr) << c.what;
    EXPECT_TRUE(is_account(*record)) << c.what;
    EXPECT_EQ(record->user_fname, c.name) << c.what;
    EXPECT_EQ(record->user_password, c.password) << c.what;
    EXPECT_EQ(record->user_place, c.place) << c.what;
    // An exact float comparison. Since -0.0 equals 0.0, the negative zero case shows that the line
    // is accepted but not which sign is kept.
    EXPECT_EQ(record->ticket_price, c.price) << c.what;
    EXPECT_EQ(record->user_numtick, c.count) << c.what;
  }
}

TEST(ParseUserLine, PricesReadAsTheNearestFloat) {
  // The values probe rounding as well as spelling. 16777217 is 2^24 + 1, halfway between two
  // floats, and goes to the even one, 16777216; 999999999 becomes 1000000000, as floats of that
  // size are 64 apart.
  const char* prices[] = {
      "0",         "0.000000",          "3000.", "12000.000000", "16777217", "16777217.0", "999999999.000000",
      "999999999", "1234567890.000000", "12.5",  "0001",         "1e3",      ".5",         "-3000.000000",
      "+7"};
  for (const char* price : prices) {
    RecordArena arena;
    userprofile* record = parse_user_line(std::string("a b AA ") + price + " 1", arena);
    ASSERT_TRUE(record && is_account(*record)) << price;
    // Compared for equality, with no tolerance, so a parser that is off by one unit in the last
    // place fails.
    EXPECT_EQ(record->ticket_price, std::strtof(price, nullptr)) << price;
  }
}

TEST(ParseUserLine, KeepsDamagedLinesVerbatimAndSkipsBlankOnes) {
  // Each line breaks the format in its own way: 2147483648 is one past INT32_MAX, 1e99 is beyond a
  // float, and the last line has two CRs where only one is dropped as part of a line break. strtof
  // would accept nan, inf and 0x10, so the price rule is narrower than that function's.
  const std::string damaged[] = {
      "four fields only here",
      "ann pw AA 3000",
      "ann pw AA 3000 x",
      "ann pw AA 3000 2147483648",
      "ann pw AA 1e99 1",
      "ann pw AA nan 1",
      "ann pw AA inf 1",
      "ann pw AA 0x10 1",
      "ann pw AA 3000. 1x",
      "ann pw AA - 1",
      "ann pw AA 3000 +-1",
      std::string(100, 'n') + " pw AA 1 1",
      "ann " + std::string(100, 'p') + " AA 1 1",
      "ann pw " + std::string(100, 'A') + " 1 1",
      "ann pw AA 1 1\r\r",
  };
  for (const std::string& line : damaged) {
    RecordArena arena;
    userprofile* record = parse_user_line(line, arena);
    ASSERT_NE(record, nullptr) << line;
    EXPECT_FALSE(is_account(*record)) << line;
    EXPECT_EQ(damaged_line(*record), line);
    std::string out;
    append_user_line(out, *record);
    // The line goes in without its break and comes out with one, so a damaged record adds exactly
    // its own bytes and "\n" to a saved file.
    EXPECT_EQ(out, line + "\n");
  }
  for (const char* blank : {"", " ", "\t \t", "\r", "  \r"}) {
    RecordArena arena;
    // nullptr means that there is no record at all, which is why a blank line vanishes at the next
    // save while a damaged one stays.
    EXPECT_EQ(parse_user_line(blank, arena), nullptr) << '"' << blank << '"';
  }
}

TEST(AppendUserLine, WritesWhatReadsBack) {
  userprofile record;
  record.user_fname = "ann";
  record.user_password = kToken;
  record.user_place = "EE";
  record.ticket_price = 12000;
  record.user_numtick = -7;
  std::string out;
  append_user_line(out, record);
  EXPECT_EQ(out, "ann " + kToken + " EE 12000.000000 -7\n");
  RecordArena arena;
  // parse_user_line takes a line without its break, so the final "\n" is cut off first.
  userprofile* back = parse_user_line(out.substr(0, out.size() - 1), arena);
  EXPECT_EQ(back->ticket_price, 12000.0f);
  EXPECT_EQ(back->user_numtick, -7);
}

TEST(AppendUserLine, PricesAreWrittenExactlyAsPrintfWould) {
  // These are the edges of "%f": -0.0 keeps its sign, 1e-7 rounds to 0.000000, and 3.4e38 needs 39
  // digits before the point. The nan and inf spellings are checked as output only, since the
  // parser keeps lines with such prices as damaged.
  const float prices[] = {0.0f,           -0.0f, 3000,  14000,   -5,       0.5f, -2.25f,   1e-7f,    16777216,
                          99999997952.0f, 1e15f, 1e20f, 3.4e38f, -3.4e38f, NAN,  INFINITY, -INFINITY};
  for (float price : prices) {
    userprofile record;
    record.user_fname = "a";
    record.user_password = "b";
    record.user_place = "AA";
    record.ticket_price = price;
    record.user_numtick = INT32_MIN;
    // Room for the longest case: -3.4e38 takes 47 characters and INT32_MIN 11, which makes a line
    // of 67 with the other fields.
    char expected[128];
    std::snprintf(expected, sizeof expected, "a b AA %f %d\n", static_cast<double>(price), INT32_MIN);
    std::string out;
    append_user_line(out, record);
    EXPECT_EQ(out, expected) << price;
  }
}

// A line of many fields costs its length, whether blanks or tabs part them:
// tabs once made each field's search run to the end of the line.
TEST(ParseUserLine, ALongLineTakesTimeInProportionToItsLength) {
  auto fastest_parse = [](const std::string& line) {
    // The smallest of five rounds is kept, because interruptions by other work can only make a
    // round slower.
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      RecordArena arena;
      auto start = std::chrono::steady_clock::now();
      userprofile* record = parse_user_line(line, arena);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Checked after the clock is read, so it adds nothing to the time. The line is no account
      // because its last fields are the letter a, not numbers.
      EXPECT_FALSE(is_account(*record));
    }
    return best;
  };
  std::string blanks, tabs;
  for (int i = 0; i < (1 << 19); ++i) {
    blanks += "a ";
    tabs += "a\t";
  }
  const double with_blanks = fastest_parse(blanks);
  const double with_tabs = fastest_parse(tabs);
  // The limit is relative to the blank-separated line, so it does not depend on the machine's
  // speed. The added 2 ms keep timer noise from deciding when both are quick: 1 ms for blanks
  // allows 7 ms for tabs.
  EXPECT_LT(with_tabs, 5 * with_blanks + 0.002) << "blanks " << with_blanks << " s, tabs " << with_tabs << " s";
}

// Runs a body inside a fresh working directory.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved before the change, since TearDown needs it; a fatal failure here
    // keeps the test body from running.
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has left the directory by then.
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  TempDir dir_;
  char old_[4096];
};

TEST_F(InTempDir, LoadAndSaveRoundTripInOrder) {
  const std::string file = "zed " + kToken + " JJ 14000.000000 3\n" + "this line is damaged\n" + "\n" + "ann " +
                           kToken + " N/A 0.000000 0\n";
  dir_.write("users.txt", file);
  FileStore store("users.txt");
  testing::internal::CaptureStderr();
  std::string why;
  EXPECT_TRUE(store.InitializeListing(why)) << why;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zandorik: users.txt line 2 is damaged; it is kept as it is and is no account\n");
  const userprofile* head = store.head();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->user_fname, "zed");
  ASSERT_NE(head->next, nullptr);
  EXPECT_FALSE(is_account(*head->next));
  ASSERT_NE(head->next->next, nullptr);
  EXPECT_EQ(head->next->next->user_fname, "ann");
  EXPECT_EQ(head->next->next->next, nullptr);
  store.rewrite();
  // The blank line is the only thing that does not come back.
  EXPECT_EQ(dir_.read("users.txt"), "zed " + kToken + " JJ 14000.000000 3\n" + "this line is damaged\n" + "ann " +
                                        kToken + " N/A 0.000000 0\n");
}

// The password fields a file may hold, each against whether a list keeps it
// packed: only a token of exactly the program's own form is.
struct PasswordShape {
  const char* what;
  std::string password;
  bool packed;
};

std::vector<PasswordShape> password_shapes() {
  const std::string own = kToken;
  const std::size_t dollar = own.rfind('$');
  std::string no_dollar = own;
  no_dollar[dollar] = 'x';
  std::string dollar_moved = own;
  std::swap(dollar_moved[dollar], dollar_moved[dollar - 1]);
  std::string with_blank = own;
  with_blank[dollar - 3] = ' ';
  return {
      {"the program's own token", own, true},
      {"a token just made", hash_password("pw"), true},
      {"the same form with a blank and a NUL byte in its salt and hash",
       std::string(with_blank).replace(dollar + 5, 1, std::string(1, '\0')), true},
      {"other parameters",
       "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g", false},
      {"another algorithm",
       "$argon2i$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g", false},
      {"one character short", own.substr(0, own.size() - 1), false},
      {"one character long", own + "A", false},
      {"a salt one shorter, a hash one longer", std::string(dollar_moved), false},
      {"the '$' before the hash missing", own.substr(0, dollar) + own.substr(dollar + 1), false},
      {"the '$' before the hash another character", no_dollar, false},
      {"a clear password", "hunter2", false},
      {"a clear password of eight bytes", "hunter22", false},
      {"a clear password that begins like a token", "$argon2id$", false},
      {"99 bytes", std::string(99, 'q'), false},
      {"99 bytes that begin as the program's token", own + std::string(2, 'q'), false},
      {"an older scheme's hash", older_hash("$2b$", "pw"), false},
      {"an older scheme's hash longer than other fields", older_hash("$6$", "pw"), false},
      {"one of an odd length", older_hash("$6$", "pw", 10000), false},
  };
}

// Read into a list and written back, every shape comes back byte for byte,
// whether the list keeps it packed or as it is.
TEST_F(InTempDir, EveryPasswordFieldComesBackByteForByte) {
  std::string file;
  const std::vector<PasswordShape> shapes = password_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i)
    file += "client" + std::to_string(i) + " " + shapes[i].password + " EE 3000.000000 2\n";
  dir_.write("users.txt", file);
  ClientList list;
  std::string why;
  ASSERT_TRUE(read_users_file("users.txt", list, why, false)) << why;
  const userprofile* record = list.head;
  for (const PasswordShape& shape : shapes) {
    ASSERT_NE(record, nullptr) << shape.what;
    ASSERT_TRUE(is_account(*record)) << shape.what;
    const PasswordText& kept = record->user_password;
    EXPECT_EQ(kept, shape.password) << shape.what;
    EXPECT_EQ(kept.size(), shape.password.size()) << shape.what;
    EXPECT_EQ(kept.str(), shape.password) << shape.what;
    EXPECT_EQ(kept.spelled().view(), shape.password) << shape.what;
    EXPECT_EQ(is_password_token(kept), is_password_token(shape.password)) << shape.what;
    // A third less room than the bytes the field spells.
    const std::size_t room = PasswordText::block_size(shape.password);
    if (shape.password.size() <= kMaxField) {
      EXPECT_EQ(room, shape.packed ? 66 : Text::block_size(shape.password.size())) << shape.what;
    } else {
      EXPECT_GE(room, shape.password.size() + 2) << shape.what << ": a mark and a size byte";
      EXPECT_EQ(room % 2, 0u) << shape.what;
    }
    record = record->next;
  }
  EXPECT_EQ(record, nullptr);
  ASSERT_TRUE(write_users_file("saved.txt", list.head, why)) << why;
  EXPECT_EQ(dir_.read("saved.txt"), file);
}

// A packed field differs from every text that differs from what it spells,
// in the salt, in the hash, or at the '$' between them.
TEST_F(InTempDir, APackedTokenEqualsExactlyWhatItSpells) {
  const std::string own = kToken;
  const std::size_t dollar = own.rfind('$');
  // Two records with the same token, so that one packed field can be compared with another.
  dir_.write("users.txt", "ann " + own + " N/A 0.000000 0\nbob " + own + " N/A 0.000000 0\n");
  ClientList list;
  std::string why;
  ASSERT_TRUE(read_users_file("users.txt", list, why, false)) << why;
  const PasswordText& ann = list.head->user_password;
  EXPECT_EQ(ann, list.head->next->user_password);
  EXPECT_EQ(ann, PasswordText(own)) << "a packed field and a plain one";
  for (std::size_t at :
       {std::size_t{0}, std::size_t{30}, std::size_t{31}, dollar - 1, dollar, dollar + 1, own.size() - 1}) {
    std::string other = own;
    // Picks B where the byte is already A, so the text differs at every position tried.
    other[at] = other[at] == 'A' ? 'B' : 'A';
    EXPECT_NE(ann, other) << "one byte changed at " << at;
    EXPECT_NE(ann, PasswordText(other)) << "one byte changed at " << at;
  }
  EXPECT_NE(ann, own.substr(0, own.size() - 1));
  EXPECT_NE(ann, own + "A");
  EXPECT_TRUE(ann.starts_with("$argon2id$"));
  EXPECT_TRUE(ann.starts_with(own.substr(0, 40)));
  // The first 39 bytes agree and only the 40th differs, so a comparison that stops early would
  // fail here.
  EXPECT_FALSE(ann.starts_with(own.substr(0, 39) + "!"));
  // Starts non-empty to show that append_to adds to the text rather than replacing it.
  std::string out = "x";
  ann.append_to(out);
  EXPECT_EQ(out, "x" + own);
}

// A login checks the typed password against the token the list keeps packed.
TEST_F(InTempDir, ALoginChecksAPackedToken) {
  const std::string token = hash_password("correct horse");
  dir_.write("users.txt", "ann " + token + " N/A 0.000000 0\n");
  ClientList list;
  std::string why;
  ASSERT_TRUE(read_users_file("users.txt", list, why, false)) << why;
  // Without this the checks below could pass on a plain field and prove nothing about packed ones.
  ASSERT_EQ(PasswordText::block_size(token), 66u) << "the token the program makes is the one it packs";
  EXPECT_TRUE(password_matches("correct horse", list.head->user_password));
  EXPECT_FALSE(password_matches("correct horsE", list.head->user_password));
  EXPECT_FALSE(password_matches("", list.head->user_password));
}

TEST_F(InTempDir, LastLineWithoutLineBreakStillLoads) {
  dir_.write("users.txt", "ann " + kToken + " AA 3000.000000 2");
  FileStore store("users.txt");
  std::string why;
  EXPECT_TRUE(store.InitializeListing(why)) << why;
  ASSERT_NE(store.head(), nullptr);
  EXPECT_EQ(store.head()->user_numtick, 2);
}

TEST_F(InTempDir, MissingFileIsAnEmptyList) {
  FileStore store("users.txt");
  testing::internal::CaptureStderr();
  std::string why;
  EXPECT_TRUE(store.InitializeListing(why)) << why;
  EXPECT_EQ(store.head(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(dir_.exists("users.txt"));
}

}  // namespace
