// The users file's history where a program was killed at each step of a
// save, set up by hand: what the next program marks, and what a reader says.
#include "stores/users_file/users_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "temp_dir.h"

namespace {

HistoryEvent booking(const std::string& name) { return booking_event(EventKind::kBooked, name, "BB", 2, 5000); }

std::vector<std::string> read_all(UsersHistory& history, const ChangeCount& count) {
  std::vector<std::string> events;
  std::string why;
  EXPECT_TRUE(history.read("", "", count, [&](const HistoryEvent& e) {
    events.push_back(e.name + (e.done ? " done" : " not done"));
  }, why)) << why;
  return events;
}

ChangeCount counted(uint64_t generation, uint64_t saves) {
  ChangeCount count;
  count.known = true;
  count.generation = generation;
  count.saves = saves;
  return count;
}

// The states a killed save leaves: the event written and the rename not
// made; the rename made and the counter not advanced; both made. And the
// counter of another lock file, made anew since.
TEST(UsersHistory, TheNextProgramMarksAChangeThatNeverLanded) {
  struct Case {
    const char* what;
    uint64_t saves_after;  // the counter as the killed program left it
    bool renamed;          // whether users.txt is the file the event names
    uint64_t generation_after;
    bool done;
  };
  const Case cases[] = {
      {"killed before the rename", 4, false, 7, false},
      {"killed after the rename, before the counter", 4, true, 7, true},
      {"killed after the counter", 5, true, 7, true},
      {"the lock file made anew since, not renamed", 0, false, 9, false},
      {"the lock file made anew since, renamed", 0, true, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("users.txt", "ann x N/A 0.000000 0\n");
    dir.write("other.txt", "");
    struct stat users {}, other {};
    ASSERT_EQ(stat(dir.file("users.txt").c_str(), &users), 0);
    ASSERT_EQ(stat(dir.file("other.txt").c_str(), &other), 0);
    const struct stat& named = c.renamed ? users : other;
    UsersHistory killed(dir.file("users.history"), dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(killed.append(booking("before"), nullptr, why)) << why;
    const ChangeMark mark{7, 5, static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)};
    ASSERT_TRUE(killed.append(booking("ann"), &mark, why)) << why;
    const ChangeCount now = counted(c.generation_after, c.saves_after);
    const std::string done = c.done ? "ann done" : "ann not done";
    // A reader before any program settled it judges it alike.
    EXPECT_EQ(read_all(killed, now), (std::vector<std::string>{"before done", done}));
    UsersHistory next(dir.file("users.history"), dir.file("users.txt"));
    ASSERT_TRUE(next.settle(now, why)) << why;
    ASSERT_TRUE(next.append(booking("bob"), nullptr, why)) << why;
    // Now that another line follows, only the mark tells.
    EXPECT_EQ(read_all(next, counted(1, 1)), (std::vector<std::string>{"before done", done, "bob done"}));
    EXPECT_EQ(lines_of(dir.read("users.history")).size(), c.done ? 3u : 4u);
    ASSERT_TRUE(next.settle(now, why));
    EXPECT_EQ(lines_of(dir.read("users.history")).size(), c.done ? 3u : 4u) << "settled once";
  }
}

// A line cut short by a program killed as it wrote it is no event, and the
// next line starts on a line of its own.
TEST(UsersHistory, ALineCutShortIsNoEvent) {
  TempDir dir;
  UsersHistory history(dir.file("users.history"), dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(history.append(booking("ann"), nullptr, why));
  const std::string whole = history_line(booking("cut"), nullptr);
  for (std::size_t cut : {std::size_t{5}, whole.size() / 2, whole.size() - 3, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    TempDir fresh;
    fresh.write("users.history", dir.read("users.history") + whole.substr(0, cut));
    UsersHistory next(fresh.file("users.history"), fresh.file("users.txt"));
    EXPECT_EQ(read_all(next, counted(1, 1)), std::vector<std::string>{"ann done"});
    ASSERT_TRUE(next.settle(counted(1, 1), why)) << why;
    ASSERT_TRUE(next.append(booking("bob"), nullptr, why));
    EXPECT_EQ(read_all(next, counted(1, 1)), (std::vector<std::string>{"ann done", "bob done"}));
  }
}

// Names of any bytes but blanks and NUL come back as they went in, and stay
// one field of one line.
TEST(UsersHistory, NamesOfAnyBytesComeBackWhole) {
  const std::string names[] = {"-", "%", "%41", "a\nb", "a\tb\rc", std::string("\x1b[2J"), "\xff\xfe", "\xc3\xa9t\xc3\xa9",
                               "a,\"b"};
  for (const std::string& name : names) {
    const std::string line = history_line(booking(name), nullptr);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    HistoryEvent back;
    std::string change;
    bool is_void = true;
    ASSERT_TRUE(parse_history_line(line.substr(0, line.size() - 1), back, change, is_void)) << line;
    EXPECT_EQ(back.name, name);
    EXPECT_EQ(back.place, "BB");
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.price, 5000);
    EXPECT_FALSE(is_void);
    EXPECT_EQ(change, "-");
  }
}

TEST(UsersHistory, SinceReadsTheDatesAStaffMemberTypes) {
  const struct {
    const char* typed;
    const char* since;  // "" for a date refused
  } cases[] = {
      {"2027-01-03", "2027-01-03T00:00:00"},        {"2027-01-03T14:20", "2027-01-03T14:20:00"},
      {"2027-01-03 14:20:17", "2027-01-03T14:20:17"}, {"2027-01-03T14:20:17Z", "2027-01-03T14:20:17"},
      {"2027-1-3", ""},                             {"yesterday", ""},
      {"2027-13-03T00:00:00", ""},                  {"2027-13-03", ""},
      {"2027-01-00", ""},                           {"2027-01-03T14", ""},
  };
  for (const auto& c : cases) {
    std::string since;
    const bool read = since_of(c.typed, since);
    EXPECT_EQ(read, *c.since != '\0') << c.typed;
    if (read) {
      EXPECT_EQ(since, c.since) << c.typed;
    }
  }
  EXPECT_TRUE(on_or_after("2027-01-03T14:20:17Z", "2027-01-03T14:20:17"));
  EXPECT_FALSE(on_or_after("2027-01-03T14:20:16Z", "2027-01-03T14:20:17"));
}

}  // namespace
