// Registration, login, password change and logout, run end to end.
#include <gtest/gtest.h>

#include "accounts/password.h"
#include "database_support.h"
#include "fixtures.h"
#include "runner.h"
#include "session.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

using namespace transcript;

namespace {

// Each message carries its own newline because whole transcripts are compared byte for byte: one
// blank line too many fails a case.
const std::string kNoUser = "Sorry, no such user record was found\n";
const std::string kMismatch = "Password mismatch\n";
const std::string kLoggedOut = "You have been successfully logged out\n";
const std::string kChangePrompt = "Enter your current password to continue:\n";
const std::string kNewPrompt = "Enter new password:\n";

// The start of every run and the main menu after a registration.
const std::string kStart = kBanner + kMainMenu;
// Registering does not log in, so the main menu comes next, and the client menu has to wait for a
// login.
const std::string kRegistered = kRegisterPrompts + kMainMenu;

// One complete run: keys is all that is typed, screen is all that must appear on standard output,
// and what labels a failure.
struct Dialogue {
  const char* what;
  std::string keys;
  std::string screen;
};

// Plays each dialogue against both stores and compares the entire output, so a prompt that is
// missing, repeated or out of order fails as surely as a wrong message.
TEST(AccountDialogues, WholeTranscripts) {
  // Several cases prove a rule by what they leave out. A duplicate or refused name is followed
  // directly by the next menu entry, with no password typed: if the program still asked for one,
  // it would swallow that entry and the transcript would differ. In the case with blanks, "  my
  // secret  pass" is registered and "my secret  pass" logs in, so leading blanks are dropped while
  // inner ones count. "ann lee" registers "ann", and "lee" must not be taken as the password.
  const Dialogue dialogues[] = {
      {"login with an empty list", login_keys("ann", "pw") + kExit,
       kStart + kLoginPrompts + kNoUser + kMainMenu + kFarewell},
      {"register then log in, then log out", register_keys("ann", "pw") + login_keys("ann", "pw") + kLogout + kExit,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kLoggedOut + kAfterEntry + kMainMenu +
           kFarewell},
      {"a password with blanks",
       register_keys("ann", "  my secret  pass") + login_keys("ann", "my secret  pass") + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kFarewell},
      {"a wrong password: the main menu right under the message",
       register_keys("ann", "pw") + login_keys("ann", "PW") + kExit,
       kStart + kRegistered + kLoginPrompts + kMismatch + kMainMenu + kFarewell},
      // A name is the whole name: "an" is not ann's account, and is free.
      {"an unknown name",
       register_keys("ann", "pw") + login_keys("bob", "pw") + login_keys("an", "pw") + register_keys("an", "x") +
           login_keys("an", "x") + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kNoUser + kMainMenu + kLoginPrompts + kNoUser + kMainMenu + kRegistered +
           kLoginPrompts + kLoginOk + kClientMenu + kFarewell},
      {"a stray entry after a registration registers nothing", register_keys("ann", "pw") + "x\n" + kExit,
       kStart + kRegistered + kInvalid + kMainMenu + kFarewell},
      {"a name with an escape sequence is refused", "1\n\x1b]0;owned\x07\x1b[2J\n" + kExit,
       kStart + "Enter Username or Email\nA user name cannot hold control characters\n" + kMainMenu + kFarewell},
      {"a name whose only control byte is ESC is refused", "1\nx\x1b[2Jy\n" + kExit,
       kStart + "Enter Username or Email\nA user name cannot hold control characters\n" + kMainMenu + kFarewell},
      {"a name with a DEL byte is refused", "1\nann\x7f\n" + kExit,
       kStart + "Enter Username or Email\nA user name cannot hold control characters\n" + kMainMenu + kFarewell},
      {"names differ by case",
       register_keys("Ann", "one") + register_keys("ann", "two") + login_keys("Ann", "two") + login_keys("ann", "two") +
           kExitLoggedIn,
       kStart + kRegistered + kRegistered + kLoginPrompts + kMismatch + kMainMenu + kLoginPrompts + kLoginOk +
           kClientMenu + kFarewell},
      {"a duplicate name", register_keys("ann", "one") + "1\nann\n" + login_keys("ann", "one") + kExitLoggedIn,
       kStart + kRegistered + "Enter Username or Email\nThat email already exists\n" + kMainMenu + kLoginPrompts +
           kLoginOk + kClientMenu + kFarewell},
      {"a name with a blank keeps its first word", "1\nann lee\npw\n" + login_keys("ann", "pw") + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kFarewell},
      {"empty lines at the password prompt are passed over", "1\nann\n\n\n  \npw\n2\nann\n\npw\n" + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kFarewell},
      {"password changed with the right current password",
       register_keys("ann", "old") + login_keys("ann", "old") + "5\nold\nnew one\n" + kLogout +
           login_keys("ann", "old") + login_keys("ann", "new one") + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kChangePrompt + kNewPrompt + kAfterEntry +
           kClientMenu + kLoggedOut + kAfterEntry + kMainMenu + kLoginPrompts + kMismatch + kMainMenu + kLoginPrompts +
           kLoginOk + kClientMenu + kFarewell},
      {"password change with a wrong current password says nothing",
       register_keys("ann", "old") + login_keys("ann", "old") + "5\nwrong\n" + kLogout + login_keys("ann", "old") +
           kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kChangePrompt + kAfterEntry + kClientMenu +
           kLoggedOut + kAfterEntry + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell},
      {"entries outside the logged-in menu redraw it at once",
       register_keys("ann", "pw") + login_keys("ann", "pw") + "0\n9\nx\n" + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kInvalid + kClientMenu + kInvalid + kClientMenu +
           kInvalid + kClientMenu + kFarewell},
      {"the brochure from the logged-in menu",
       register_keys("ann", "pw") + login_keys("ann", "pw") + "7\n" + kExitLoggedIn,
       kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kBrochure + kAfterEntry + kClientMenu +
           kFarewell},
  };
  for (const auto& store : both_stores()) {
    for (const Dialogue& d : dialogues) {
      // A new directory for each dialogue and store, so that an account registered by one case
      // cannot turn up as a duplicate in the next.
      TempDir dir;
      store->seed(dir, "");
      RunResult r = run_program(dir.path(), d.keys, store->options());
      EXPECT_EQ(r.out, d.screen) << store->name() << ": " << d.what;
      // Refusals belong to the dialogue on standard output, so standard error stays empty and the
      // exit status is 0 even in the cases that refuse something.
      EXPECT_EQ(r.err, "") << store->name() << ": " << d.what;
      EXPECT_EQ(r.exit_status, 0) << store->name() << ": " << d.what;
      // Whatever was refused is not stored either.
      std::string saved = store->contents(dir);
      // ESC, BEL and DEL are the control bytes carried by the refused names above. Finding one
      // here would mean that such a name had reached the store.
      EXPECT_EQ(saved.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos) << d.what;
    }
  }
}

// Pins down the file format: name, password token, place, price and count, with one blank between
// them and a newline after each record.
TEST(Accounts, RegistrationWritesTheExactLineAndSurvivesARestart) {
  TempDir dir;
  run_program(dir.path(), register_keys("ann", "pass with blanks") + register_keys("bob", "pw") + kExit);
  std::string saved = dir.read("users.txt");
  auto nl = saved.find('\n');
  // Without a newline the test has to stop: substr(0, npos) would take the whole file as the first
  // line, and nl + 1 would wrap round to 0.
  ASSERT_NE(nl, std::string::npos);
  std::string first = saved.substr(0, nl);
  EXPECT_EQ(first.rfind("ann $argon2id$", 0), 0u) << first;
  // Drops the 4 bytes of "ann " in front and the 15 of " N/A 0.000000 0" behind. A line of 116
  // bytes therefore leaves a token of 97.
  std::string token = first.substr(4, first.size() - 4 - 15);
  EXPECT_EQ(token.size(), 97u) << token;
  // The password held blanks. One that got into the token would add a field to a line whose fields
  // are separated by blanks.
  EXPECT_EQ(token.find_first_of(" \t"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 15), " N/A 0.000000 0");
  EXPECT_EQ(saved.substr(nl + 1, 4), "bob ");
  // Two newlines for two accounts: each record is ended, and no blank line stands between them.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 2);

  // This second process knows the account from the file alone, so the login shows that the stored
  // token is enough to check the password.
  RunResult r = run_program(dir.path(), login_keys("ann", "pass with blanks") + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
}

TEST(Accounts, DuplicateRegistrationDoesNotWriteTheFile) {
  TempDir dir;
  run_program(dir.path(), register_keys("ann", "pw") + kExit);
  std::string before = dir.read("users.txt");
  dir.write("users.txt", before);  // a fresh inode we can compare by content only
  // No password follows the name, because the refusal comes before that prompt. The comparison
  // then fails if a second line for ann was added or her token changed.
  run_program(dir.path(), "1\nann\n" + kExit);
  EXPECT_EQ(dir.read("users.txt"), before);
}

// A changed file alone could also be a damaged one, so the name, the token's prefix and the
// booking fields are checked as well.
TEST(Accounts, PasswordChangeStoresAFreshToken) {
  TempDir dir;
  run_program(dir.path(), register_keys("ann", "old") + kExit);
  std::string before = dir.read("users.txt");
  run_program(dir.path(), login_keys("ann", "old") + "5\nold\nnew\n" + kExitLoggedIn);
  std::string after = dir.read("users.txt");
  EXPECT_NE(after, before);
  EXPECT_EQ(after.rfind("ann $argon2id$", 0), 0u);
  // 16 is the 15 bytes of the empty booking plus the newline: changing the password leaves those
  // fields alone.
  EXPECT_EQ(after.substr(after.size() - 16), " N/A 0.000000 0\n");
}

// The second field here is the bare password. The login must look like any other on screen, while
// the file ends up with a token in that place and the clear text nowhere.
TEST(Accounts, ClearPasswordFromAnOlderFileLogsInAndLeavesAToken) {
  TempDir dir;
  dir.write("users.txt", "ann hunter2 N/A 0.000000 0\n");
  RunResult r = run_program(dir.path(), login_keys("ann", "hunter2") + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  std::string saved = dir.read("users.txt");
  EXPECT_EQ(saved.rfind("ann $argon2id$", 0), 0u) << saved;
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
}

// An older program at another terminal writes a clear password while this
// one runs, long after its start-up hashed the file: the login that proves
// it stores its token, and leaves every other line as it was.
TEST(Accounts, ClearPasswordWrittenMeanwhileIsHashedAtLogin) {
  TempDir dir;
  // This record already holds a token and a booking, so any difference in it later would come from
  // storing bob's token.
  const std::string ann = "ann " + hash_password("a") + " BB 5000.000000 2\n";
  dir.write("users.txt", ann);
  Session program(dir.path());
  // Start-up must be over before bob's line is added. Written sooner, the line could be hashed by
  // start-up, and the test would say nothing about the login.
  ASSERT_TRUE(program.wait_for("Enter:"));
  dir.write("users.txt", ann + "bob hunter2 N/A 0.000000 0\n");
  program.type(login_keys("bob", "hunter2") + kExitLoggedIn);
  RunResult r = program.finish();
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  EXPECT_EQ(r.err, "");
  const std::string saved = dir.read("users.txt");
  // Passing this also proves that the file is at least as long as ann's line, which the substr
  // below relies on.
  ASSERT_EQ(saved.substr(0, ann.size()), ann) << saved;
  const std::string bob = saved.substr(ann.size());
  ASSERT_EQ(bob.rfind("bob $argon2id$", 0), 0u) << bob;
  // 117 bytes in all: 4 for "bob ", 97 for the token and 16 for the empty booking with its
  // newline. The fixed offsets below depend on it.
  ASSERT_EQ(bob.size(), 4 + 97 + 16u) << bob;
  EXPECT_TRUE(password_matches("hunter2", bob.substr(4, 97)));
  EXPECT_EQ(bob.substr(4 + 97), " N/A 0.000000 0\n");
}

// A hand-made or older store may hold the hashes of other schemes. Each is
// kept byte for byte by the users file's start-up, which rewrites the clear
// passwords beside it, and by --import and --export; it logs in with its
// own password and no other, and the first login that proves it replaces it
// by an Argon2id token, which then logs in alike.
TEST(Accounts, OlderSchemesLogInAndAreReplacedByArgon2id) {
  std::vector<std::string> hashes;
  for (const char* prefix : kOlderSchemes) hashes.push_back(older_hash(prefix, "pw"));
  hashes.push_back(older_hash("$6$", "pw", 10000));
  const std::string bob = "bob " + token_for("b") + " BB 5000.000000 2\n";
  for (const auto& store : both_stores()) {
    for (const std::string& hash : hashes) {
      const std::string what = std::string(store->name()) + ", " + hash;
      // The table's column holds 99 bytes (Database.AnImportSkipsAHashTooLongForTheTable).
      if (hash.size() > kMaxField && std::string(store->name()) == "database") continue;
      TempDir dir;
      const std::string ann = "ann " + hash + " N/A 0.000000 0\n";
      store->seed(dir, ann + bob + "cat clear N/A 0.000000 0\n");

      RunResult wrong = run_program(dir.path(), login_keys("ann", "pW") + login_keys("ann", hash) + kExit,
                                    store->options());
      EXPECT_EQ(wrong.out, kStart + kLoginPrompts + kMismatch + kMainMenu + kLoginPrompts + kMismatch + kMainMenu +
                               kFarewell)
          << what;
      EXPECT_EQ(wrong.err, "") << what;
      std::vector<std::string> lines = lines_of(store->contents(dir));
      ASSERT_EQ(lines.size(), 3u) << what;
      EXPECT_EQ(lines[0] + "\n", ann) << what;
      EXPECT_EQ(lines[1] + "\n", bob) << what;
      EXPECT_EQ(lines[2].rfind("cat $argon2id$", 0), 0u) << what << ": " << lines[2];

      for (int time = 0; time < 2; ++time) {
        RunResult right = run_program(dir.path(), login_keys("ann", "pw") + kExitLoggedIn, store->options());
        EXPECT_EQ(right.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell) << what << ", " << time;
        EXPECT_EQ(right.err, "") << what << ", " << time;
        lines = lines_of(store->contents(dir));
        ASSERT_EQ(lines.size(), 3u) << what;
        ASSERT_EQ(lines[0].rfind("ann $argon2id$", 0), 0u) << what << ": " << lines[0];
        const std::string token = lines[0].substr(4, lines[0].size() - 4 - 15);
        EXPECT_TRUE(password_matches("pw", token)) << what;
        EXPECT_EQ(lines[0].substr(4 + token.size()), " N/A 0.000000 0") << what;
        EXPECT_EQ(lines[1] + "\n", bob) << what;
      }
    }
  }
}

// What is almost an older scheme's hash is a clear password, as it was:
// hashed by the start-up or --import, and logging in with its own text.
TEST(Accounts, NearMissesOfOlderSchemesAreClearPasswords) {
  const std::string near_misses[] = {"$6$", "$2b$", older_hash("$2b$", "pw").substr(0, 59),
                                     "$y$j9T$" + older_hash("$y$", "pw").substr(7, 22), "abJnggxhB/yWI"};
  for (const auto& store : both_stores()) {
    for (const std::string& text : near_misses) {
      const std::string what = std::string(store->name()) + ", " + text;
      TempDir dir;
      store->seed(dir, "ann " + text + " N/A 0.000000 0\n");
      RunResult r = run_program(dir.path(), login_keys("ann", "pw") + login_keys("ann", text) + kExitLoggedIn,
                                store->options());
      EXPECT_EQ(r.out, kStart + kLoginPrompts + kMismatch + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu +
                           kFarewell)
          << what;
      const std::string saved = store->contents(dir);
      ASSERT_EQ(saved.rfind("ann $argon2id$", 0), 0u) << what << ": " << saved;
      EXPECT_TRUE(password_matches(text, saved.substr(4, saved.size() - 4 - 16))) << what;
    }
  }
}

// "second" matches the later record but is answered with a mismatch, so the search ends at the
// first ann and does not go on to try the other.
TEST(Accounts, HandEditedDuplicateNameUsesTheFirstRecord) {
  TempDir dir;
  dir.write("users.txt", "ann first N/A 0.000000 0\nann second N/A 0.000000 0\n");
  RunResult r = run_program(dir.path(), login_keys("ann", "second") + login_keys("ann", "first") + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kMismatch + kMainMenu + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
}

TEST(Accounts, LongNamesAndPasswordsKeepTheirFirst99Bytes) {
  TempDir dir;
  std::string name(150, 'n'), password(150, 'p');
  run_program(dir.path(), register_keys(name, password) + kExit);
  std::string saved = dir.read("users.txt");
  // The blank right after 99 letters matters: a name kept at 100 bytes or more would have another
  // "n" there.
  EXPECT_EQ(saved.rfind(std::string(99, 'n') + " $argon2id$", 0), 0u);
  // Logging in with 99 bytes of each proves that the password was cut at the same place as the
  // name, although the file shows just its token.
  RunResult r = run_program(dir.path(), login_keys(std::string(99, 'n'), std::string(99, 'p')) + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);

  // A clear password of the full 99 bytes, as an older file may hold one.
  TempDir old;
  old.write("users.txt", std::string(99, 'n') + " " + std::string(99, 'c') + " N/A 0.000000 0\n");
  // The limit includes byte 99: a stored password of exactly that length must still match in full.
  r = run_program(old.path(), login_keys(std::string(99, 'n'), std::string(99, 'c')) + kExitLoggedIn);
  EXPECT_EQ(r.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
}

// A name typed longer than 99 bytes is cut there, on a character's edge
// where the name is UTF-8, in either store: the name typed again at login
// finds the account, and the ticket's name and text follow. A users file so
// written then goes into a UTF8 database whole.
TEST(Accounts, ALongNameIsCutOnACharactersEdgeWhereItIsUtf8) {
  auto times = [](int n, const std::string& text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";
  const struct {
    const char* what;
    std::string typed, kept;
    bool utf8;
  } cases[] = {
      {"ASCII, 120 bytes", std::string(120, 'a'), std::string(99, 'a'), true},
      {"e acute 60 times, the cut after a first byte", times(60, e), times(49, e), true},
      {"a four-byte character across byte 99", std::string(97, 'a') + smile + "bbbb", std::string(97, 'a'), true},
      // No character to keep whole: cut at 99 bytes flat.
      {"bytes that are not UTF-8", "\xFF\xFE" + times(60, e), "\xFF\xFE" + times(48, e) + "\xC3", false},
  };
  for (const auto& store : both_stores()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store->name()) + ": " + c.what);
      TempDir dir;
      store->seed(dir, "");
      const std::string keys = register_keys(c.typed, "pw") + login_keys(c.typed, "pw") + "1\nAA\n1\n2\n3\n";
      RunResult r = run_program(dir.path(), keys + kExitLoggedIn, store->options());
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(kLoginOk), std::string::npos) << "the name typed again logs in";
      const std::string saved = store->contents(dir);
      EXPECT_EQ(saved.rfind(c.kept + " $argon2id$", 0), 0u) << saved;
      EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1) << saved;
      const std::string ticket = c.kept + "_ticket.txt";
      EXPECT_TRUE(dir.exists(ticket));
      const std::string printed = dir.exists(ticket) ? dir.read(ticket) : "";
      EXPECT_NE(printed.find("\nEmail ID: " + c.kept + "\n"), std::string::npos) << printed;
      if (store->name() != std::string("users file") || !c.utf8) continue;
      RunOptions import = with_database(utf8_database());
      import.arguments = {"--import", dir.file("users.txt")};
      RunResult imported = run_program(dir.path(), "", import);
      EXPECT_EQ(imported.exit_status, 0);
      EXPECT_EQ(imported.err, "");
    }
  }
}

// An account that an older version registered with a long UTF-8 name cut
// flat, in the middle of a character, is still the one that name names: it
// logs in, with its booking, it can be reset, and the name stays taken.
TEST(Accounts, ALongNameCutFlatByAnOlderVersionStillNamesItsAccount) {
  std::string typed, flat;
  for (int i = 0; i < 60; ++i) typed += "\xC3\xA9";
  flat = typed.substr(0, 99);
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    const std::string users = account_line(flat, "pw", "BB 5000.000000 2");
    store->seed(dir, users);
    RunResult r = run_program(dir.path(), "1\n" + typed + "\n" + login_keys(typed, "pw") + "2\n" + kExitLoggedIn,
                              store->options());
    EXPECT_EQ(r.out, kStart + "Enter Username or Email\n" + kNameTaken + kMainMenu + kLoginPrompts + kLoginOk +
                         kClientMenu +
                         "You have booked 2 tickets for a sum total of P 10000.000000 for tour code BB\n" +
                         kAfterEntry + kClientMenu + kFarewell);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(store->contents(dir), users);
    RunOptions reset = store->options();
    reset.arguments = {"--reset-password", flat};
    RunResult reset_run = run_program(dir.path(), "new\nnew\n", reset);
    EXPECT_EQ(reset_run.exit_status, 0) << reset_run.err;
    const std::string after = store->contents(dir);
    EXPECT_EQ(after.rfind(flat + " $argon2id$", 0), 0u) << after;
    EXPECT_NE(after, users) << "the password was reset";
  }
}

// Two runs are needed. Within the first, a carriage return kept at both registration and login
// would still match itself. The second types the password with a plain line feed, which matches
// only if the return was dropped before hashing.
TEST(Accounts, CrLfInputBehavesAsLf) {
  TempDir dir;
  RunResult r = run_program(dir.path(), "1\r\nann\r\npw\r\n2\r\nann\r\npw\r\n8\r\n\n");
  EXPECT_EQ(r.out, kStart + kRegistered + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
  // The password was "pw", not "pw\r": it logs in with LF input too.
  RunResult again = run_program(dir.path(), login_keys("ann", "pw") + kExitLoggedIn);
  EXPECT_EQ(again.out, kStart + kLoginPrompts + kLoginOk + kClientMenu + kFarewell);
}

}  // namespace
