#include "stores/users_file/client_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "accounts/password.h"
#include "fixtures.h"
#include "stores/users_file/users_file.h"
#include "temp_dir.h"

// Every allocation of this test program is counted, so that a test can tell
// how many a step made.
std::atomic<long> allocations{0};

// Never inlined: the compiler would then see free() take what operator new
// gave, or delete what malloc gave, and warn of a mismatch that is none.
__attribute__((noinline)) void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// The first account of the name, walking from the head as the list was
// always searched before it had an index.
const userprofile* walk_to(const ClientList& list, std::string_view name) {
  for (const userprofile* r = list.head; r != nullptr; r = r->next) {
    if (is_account(*r) && r->user_fname == name) return r;
  }
  return nullptr;
}

// Names from a small alphabet, so that many repeat, with damaged lines among
// the accounts, long names that leave the record, and a NUL byte or two.
std::vector<std::string> random_names(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(1, 20), letter(0, 3), odd(0, 30);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string name;
    for (int k = length(random); k > 0; --k) name.push_back("ab\0c"[letter(random)]);
    if (odd(random) == 0) name = std::string(99, 'z') + std::to_string(i % 7);
    names.push_back(name);
  }
  return names;
}

// At sizes about a table's smallest growth and well past it, loaded four
// fifths full and registered up to seven eighths, probes wrapping past the
// table's end included.
TEST(NameIndex, FindsWhatAWalkFromTheHeadFinds) {
  for (int size : {1, 56, 57, 1000, 8000}) {
    const std::vector<std::string> names = random_names(size, 7 + size);
    std::string file;
    for (std::size_t i = 0; i < names.size(); ++i) {
      file += names[i] + " tok" + std::to_string(i) + " N/A 0.000000 " + std::to_string(i) + "\n";
      if (i % 97 == 0) file += names[i] + " damaged line\n";
    }
    TempDir dir;
    dir.write("users.txt", file);

    // Loaded all at once, and registered one by one past every growth.
    ClientList loaded;
    std::string why;
    ASSERT_TRUE(read_users_file(dir.file("users.txt"), loaded, why, false)) << why;
    ClientList registered;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Each registration looks its name up first, at the table's fullest.
      ASSERT_EQ(registered.find(names[i]), walk_to(registered, names[i])) << i;
      userprofile* record = registered.records.make();
      record->user_fname = names[i];
      record->user_numtick = static_cast<int32_t>(i);
      registered.append(record);
    }

    std::set<std::string> asked(names.begin(), names.end());
    for (const char* absent : {"", "zz", "abcabcabcabcabcabcabc", "damaged"}) asked.insert(absent);
    for (const ClientList* list : {&loaded, &registered}) {
      for (const std::string& name : asked) {
        const userprofile* expected = walk_to(*list, name);
        const userprofile* found = list->find(name);
        ASSERT_EQ(found, expected) << size << " names; name of " << name.size() << " bytes: " << name;
      }
    }
  }
}

// Names like e-mail addresses and tokens are longer than a field holds in
// itself: a file of many accounts still makes a handful of allocations, not
// one or more an account.
TEST(ClientList, LoadingAFileMakesNoAllocationPerAccount) {
  const int kAccounts = 20000;
  TempDir dir;
  dir.write("users.txt", email_users_file_of(kAccounts));
  ClientList list;
  std::string why;
  const long before = allocations;
  ASSERT_TRUE(read_users_file(dir.file("users.txt"), list, why, false)) << why;
  const long made = allocations - before;
  EXPECT_LT(made, kAccounts / 100) << "allocations for " << kAccounts << " accounts";
  // Every account read whole, and found by its name.
  int accounts = 0;
  for (const userprofile* r = list.head; r != nullptr; r = r->next) ++accounts;
  EXPECT_EQ(accounts, kAccounts);
  for (int i : {0, 1, kAccounts / 2, kAccounts - 1}) {
    const userprofile* found = list.find(email_of(i));
    ASSERT_NE(found, nullptr) << email_of(i);
    EXPECT_EQ(found->user_fname, email_of(i));
    EXPECT_EQ(found->user_password, kDummyToken);
    EXPECT_EQ(found->user_place, "N/A");
  }
}

// Every account of a large file is found by its name: among so many names
// some share any given bits of their hashes, those that mark a free slot
// included.
TEST(NameIndex, FindsEveryAccountOfALargeFile) {
  const int kAccounts = 300000;
  TempDir dir;
  dir.write("users.txt", email_users_file_of(kAccounts));
  ClientList list;
  std::string why;
  ASSERT_TRUE(read_users_file(dir.file("users.txt"), list, why, false)) << why;
  int number = 0;
  for (const userprofile* r = list.head; r != nullptr; r = r->next, ++number)
    ASSERT_EQ(list.find(email_of(number)), r) << email_of(number);
  EXPECT_EQ(number, kAccounts);
  EXPECT_EQ(list.find("newcomer@example.org"), nullptr);
}

TEST(Text, HoldsAnyBytesUpTo99OwnedOrLentByAnArena) {
  const std::string cases[] = {
      "",
      "a",
      "N/A",
      std::string(7, 'p'),
      std::string(8, 'p'),
      std::string(9, 'p'),
      std::string(16, 'n'),
      std::string("a\0b", 3),
      std::string("first.last\0@example.org", 23),
      std::string(98, 'x'),
      std::string(99, 'x'),
  };
  for (const std::string& text : cases) {
    Text owned(text);
    EXPECT_EQ(owned, text) << text.size();
    EXPECT_EQ(owned.size(), text.size());

    // Copies and moves keep the bytes; the source of a copy keeps them too.
    Text copy = owned;
    Text moved = std::move(copy);
    EXPECT_EQ(moved, text) << text.size();
    EXPECT_EQ(owned, text) << text.size();
    // Over longer and over shorter texts, and from its own bytes.
    for (const std::string& before : {std::string(50, 'o'), std::string("o")}) {
      Text over(before);
      over = owned;
      EXPECT_EQ(over, text) << before.size() << " then " << text.size();
      over = before;
      over = text;
      EXPECT_EQ(over, text) << before.size() << " then " << text.size();
    }
    Text self(text);
    self = self.view();
    EXPECT_EQ(self, text) << text.size();
    self = self.view().substr(text.size() / 2);
    EXPECT_EQ(self, text.substr(text.size() / 2)) << text.size();

    // Lent by an arena, between other lent texts; what is copied or moved
    // out of it outlives the arena.
    PasswordText copied, taken;
    Text assigned;
    {
      RecordArena arena;
      userprofile* record = arena.make();
      arena.keep(record->user_fname, std::string(17, 'f'));
      arena.keep(record->user_password, text);
      arena.keep(record->user_place, std::string(11, 'l'));
      EXPECT_EQ(record->user_password, text) << text.size();
      EXPECT_EQ(record->user_fname, std::string(17, 'f'));
      EXPECT_EQ(record->user_place, std::string(11, 'l'));
      copied = record->user_password;
      taken = std::move(record->user_password);
      assigned = record->user_fname;
      // A lent field given a new text owns it; the arena's bytes stay put.
      record->user_fname = text;
      EXPECT_EQ(record->user_fname, text) << text.size();
      EXPECT_EQ(record->user_place, std::string(11, 'l'));
    }
    EXPECT_EQ(copied, text) << text.size();
    EXPECT_EQ(taken, text) << text.size();
    EXPECT_EQ(assigned, std::string(17, 'f'));
  }
  EXPECT_EQ(Text(std::string(150, 'n')), std::string(99, 'n')) << "longer input keeps its first 99 bytes";
  RecordArena arena;
  userprofile* record = arena.make();
  arena.keep(record->user_fname, std::string(150, 'n'));
  EXPECT_EQ(record->user_fname, std::string(99, 'n')) << "longer input keeps its first 99 bytes";
}

// A password field lent by an arena, packed, plain or longer than other
// fields (an older scheme's hash), copied and moved out of it in every way;
// what comes out owns its bytes and outlives the arena.
TEST(PasswordText, CopiesAndMovesOfALentFieldOutliveTheirArena) {
  const std::string cases[] = {kDummyToken,          kDummyToken.substr(1),     "pw", "a-clear-password-of-20",
                               std::string(99, 'x'), older_hash("$6$", "pw"), std::string(100, 'x'),
                               std::string(101, 'x'), std::string(kMaxPassword, 'y')};
  for (const std::string& text : cases) {
    PasswordText constructed_copy, constructed_move, over_owned("an owned text of some length"), over_lent, over_line,
        moved_over_owned("another owned text"), self;
    {
      RecordArena arena;
      userprofile* record = arena.make();
      arena.keep(record->user_password, text);
      userprofile* other = arena.make();
      arena.keep(other->user_password, kDummyToken + "A");
      ASSERT_EQ(record->user_password, text) << text.size();

      PasswordText copy(record->user_password);
      constructed_copy = copy;
      over_owned = record->user_password;
      over_lent = other->user_password;
      over_lent = record->user_password;
      over_line.keep_line("a damaged line");
      over_line = record->user_password;
      // Moved from twice: a lent field is copied, not taken, and what fits
      // in the word is taken, which leaves the source empty.
      userprofile* twin = arena.make();
      arena.keep(twin->user_password, text);
      PasswordText moved(std::move(record->user_password));
      constructed_move = std::move(moved);
      moved_over_owned = std::move(twin->user_password);
      EXPECT_EQ(twin->user_password.size(), text.size() > 7 ? text.size() : 0);
      // Made over from its own bytes, a lent field owns them.
      other->user_password = text;
      other->user_password = other->user_password.spelled().view();
      self = other->user_password;
      self = self;
    }
    for (const PasswordText* out :
         {&constructed_copy, &constructed_move, &over_owned, &over_lent, &over_line, &moved_over_owned, &self}) {
      EXPECT_EQ(*out, text) << text.size();
      EXPECT_EQ(out->kept_line(), nullptr);
    }
  }
  EXPECT_EQ(PasswordText(std::string(300, 'p')), std::string(kMaxPassword, 'p')) << "longer keeps its first 255";
}

// A record that is no account keeps its line in its password field; the line
// goes with the field when it is moved, is copied with it, and is freed when
// a text takes its place.
TEST(PasswordText, KeepsADamagedLineOfAnyLength) {
  const std::string line = "a line that did not read " + std::string(5000, '.');
  RecordArena arena;
  userprofile* record = arena.make();
  EXPECT_TRUE(is_account(*record));
  record->user_password.keep_line(line);
  ASSERT_FALSE(is_account(*record));
  EXPECT_EQ(damaged_line(*record), line);
  EXPECT_TRUE(record->user_password.empty()) << "no password";
  EXPECT_FALSE(is_password_token(record->user_password));

  PasswordText copy(record->user_password);
  ASSERT_NE(copy.kept_line(), nullptr);
  EXPECT_EQ(*copy.kept_line(), line);
  PasswordText taken(std::move(copy));
  ASSERT_NE(taken.kept_line(), nullptr);
  EXPECT_EQ(*taken.kept_line(), line);
  PasswordText assigned("x");
  assigned = std::move(taken);
  ASSERT_NE(assigned.kept_line(), nullptr);
  EXPECT_EQ(*assigned.kept_line(), line);
  assigned.keep_line("another");
  EXPECT_EQ(*assigned.kept_line(), "another");
  assigned = "pw";
  EXPECT_EQ(assigned.kept_line(), nullptr);
  EXPECT_EQ(assigned, "pw");
  arena.keep(record->user_password, kDummyToken);
  EXPECT_TRUE(is_account(*record)) << "a lent text in its place";
  EXPECT_EQ(record->user_password, kDummyToken);
}

}  // namespace

namespace {

// Records are numbered in the order they were made, whether they land in
// blocks made one by one, in a reserved stretch, or past its end; their texts
// stay their own across the arena's stretches of text bytes.
TEST(RecordArena, NumbersRecordsInOrderAcrossReservedAndGrownBlocks) {
  struct Case {
    const char* what;
    std::size_t before, reserved, after;
  };
  const Case cases[] = {
      {"no reserve", 10000, 0, 0},
      {"fewer than reserved", 0, 400000, 1000},
      {"more than reserved", 0, 300000, 400000},
      {"a reserve after a partly filled block", 5, 300000, 300010},
  };
  for (const Case& c : cases) {
    RecordArena arena;
    auto make = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        userprofile* r = arena.make();
        r->user_numtick = static_cast<int32_t>(arena.size() - 1);
        arena.keep(r->user_fname, "an-account-name-of-some-length." + std::to_string(arena.size() - 1));
      }
    };
    make(c.before);
    if (c.reserved > 0) arena.reserve(c.reserved, c.reserved * 8);
    make(c.after);
    ASSERT_EQ(arena.size(), c.before + c.after) << c.what;
    for (uint32_t n = 0; n < arena.size(); ++n) {
      ASSERT_EQ(arena.at(n)->user_numtick, static_cast<int32_t>(n)) << c.what;
      ASSERT_EQ(arena.at(n)->user_fname, "an-account-name-of-some-length." + std::to_string(n)) << c.what;
    }
  }
}

}  // namespace
