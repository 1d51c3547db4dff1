// The account history as the staff reads it, on both stores: every event of
// a session, in order, with its details and where it came from, as lines
// and as comma-separated values; and a users file's history that a program
// killed in the middle of a save leaves telling the truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "runner.h"
#include "session.h"
#include "stores.h"
#include "temp_dir.h"
#include "transcript.h"

namespace {

using namespace transcript;

RunResult history(const TempDir& dir, RunOptions options, const std::vector<std::string>& arguments) {
  options.arguments = {"--history"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return run_program(dir.path(), "", options);
}

// A listing's lines without their times and origins, each checked for the
// form of both.
std::vector<std::string> events_of(const std::string& listing) {
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*) \(host [^ ]+, terminal [^ ]+, user [^ ]+, pid \d+\)( NOT DONE.*)?$)");
  std::vector<std::string> events;
  for (const std::string& text : lines_of(listing)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    if (!m.empty()) events.push_back(m[1].str() + m[2].str());
  }
  return events;
}

TEST(History, TellsEveryEventOfASessionOnBothStores) {
  for (const auto& store : both_stores()) {
    SCOPED_TRACE(store->name());
    TempDir dir;
    store->seed(dir, "bob " + token_for("b") + " N/A 0.000000 0\n");
    const std::string odd = "a,\"b%c";  // a comma, a quote and a % in a name
    RunResult session =
        run_program(dir.path(),
                    register_keys("ann", "pw") + login_keys("ann", "pw") + "\n1\nBB\n1\n2\n\n4\n\n" + kLogout +
                        login_keys("ann", "wrong") + register_keys(odd, "o") + kExit,
                    store->options());
    ASSERT_EQ(session.exit_status, 0) << session.err;
    EXPECT_EQ(session.err, "");
    RunOptions reset = store->options();
    reset.arguments = {"--reset-password", "ann"};
    ASSERT_EQ(run_program(dir.path(), "new\nnew\n", reset).exit_status, 0);

    RunResult ann = history(dir, store->options(), {"ann"});
    EXPECT_EQ(ann.exit_status, 0);
    EXPECT_EQ(ann.err, "");
    EXPECT_EQ(events_of(ann.out), (std::vector<std::string>{
                                      "ann registered",
                                      "ann login",
                                      "ann booked BB, 2 tickets at P 5000.000000",
                                      "ann cancelled BB, 2 tickets at P 5000.000000, refund P 10000.000000",
                                      "ann login-failed",
                                      "ann password-reset",
                                  }));

    RunResult csv = history(dir, store->options(), {"--csv", odd});
    EXPECT_EQ(csv.exit_status, 0);
    const std::vector<std::string> rows = lines_of(csv.out);
    ASSERT_EQ(rows.size(), 2u) << csv.out;
    EXPECT_EQ(rows[0], "time,account,event,code,tickets,price,refund,host,terminal,user,pid,done\r");
    EXPECT_NE(rows[1].find(",\"a,\"\"b%c\",registered,,,,,"), std::string::npos) << rows[1];
    EXPECT_EQ(rows[1].substr(rows[1].size() - 5), ",yes\r");

    // Every account's, in order; bob came with the accounts, imported into
    // a database, and was never changed in a users file.
    const std::vector<std::string> all = events_of(history(dir, store->options(), {}).out);
    const bool imported = std::string(store->name()) == "database";
    ASSERT_EQ(all.size(), imported ? 8u : 7u);
    EXPECT_EQ(all.front(), imported ? "bob imported" : "ann registered");
    EXPECT_EQ(all.back(), "ann password-reset");
    EXPECT_EQ(all[all.size() - 2], "a,\"b%25c registered");
    RunResult bob = history(dir, store->options(), {"bob"});
    EXPECT_EQ(bob.exit_status, 0);
    EXPECT_EQ(imported ? events_of(bob.out).at(0) : bob.out, imported ? "bob imported" : "No event of bob is recorded\n");

    RunResult dan = history(dir, store->options(), {"dan"});
    EXPECT_EQ(dan.exit_status, 1);
    EXPECT_EQ(dan.err, "zandorik: there never was an account named dan\n");
    EXPECT_EQ(dan.out, "");
    EXPECT_EQ(history(dir, store->options(), {"--since", "2999-01-01"}).out, "");
    EXPECT_EQ(events_of(history(dir, store->options(), {"--since", "2000-01-01T00:00", "ann"}).out).size(), 6u);
    RunResult bad_date = history(dir, store->options(), {"--since", "yesterday"});
    EXPECT_EQ(bad_date.exit_status, 2);

    // The staff's unlock and removal; a removed account's history stays.
    RunOptions unlock = store->options();
    unlock.arguments = {"--unlock", "ann"};
    ASSERT_EQ(run_program(dir.path(), "", unlock).exit_status, 0);
    RunResult booked = run_program(dir.path(), login_keys("ann", "new") + "\n1\nCC\n1\n3\n\n" + kExitLoggedIn,
                                   store->options());
    ASSERT_EQ(booked.exit_status, 0) << booked.err;
    RunOptions remove = store->options();
    remove.arguments = {"--remove-account", "ann"};
    RunResult removed = run_program(dir.path(), "ann\n", remove);
    ASSERT_EQ(removed.exit_status, 0) << removed.err;
    const std::vector<std::string> last = events_of(history(dir, store->options(), {"ann"}).out);
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(last.begin() + 6, last.end()),
              (std::vector<std::string>{"ann unlocked", "ann login", "ann booked CC, 3 tickets at P 2000.000000",
                                        "ann removed CC, 3 tickets at P 2000.000000"}));
  }
}

TEST(History, HoldsNoPasswordNorToken) {
  TempDir dir;
  RunResult session = run_program(
      dir.path(), register_keys("ann", "secret1") + login_keys("ann", "secret2") + login_keys("ann", "secret1") +
                      "5\nsecret1\nsecret3\n\n" + kExitLoggedIn);
  ASSERT_EQ(session.exit_status, 0) << session.err;
  const std::string kept = dir.read("users.history");
  EXPECT_EQ(lines_of(kept).size(), 4u) << kept;
  for (const char* secret : {"secret", "$argon2", "argon"}) EXPECT_EQ(kept.find(secret), std::string::npos) << kept;
}

// What a killed registration of first left: users.txt holds it and the
// history tells it done, or it holds it not and the history tells no such
// event or one not done.
void agree(const TempDir& dir, const char* name) {
  SCOPED_TRACE(name);
  const bool stored = dir.read("users.txt").find(std::string("\n") + name + " ") != std::string::npos;
  RunResult told = history(dir, RunOptions(), {name});
  if (stored) {
    EXPECT_EQ(told.exit_status, 0) << told.err;
    EXPECT_EQ(events_of(told.out), std::vector<std::string>{std::string(name) + " registered"});
    return;
  }
  if (told.exit_status == 1) {
    EXPECT_EQ(told.err, std::string("zandorik: there never was an account named ") + name + "\n");
    return;
  }
  const std::vector<std::string> events = events_of(told.out);
  ASSERT_EQ(events.size(), 1u) << told.out;
  EXPECT_EQ(events[0].rfind(std::string(name) + " registered NOT DONE", 0), 0u) << events[0];
}

bool lock_held(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Killed at some step of its save (under the lock, before, during or after
// its event's write, before or after the rename), a registration leaves
// users.txt and the history in agreement, and so does the next program's,
// which marks an event whose change never landed.
TEST(History, AProgramKilledInTheMiddleOfASaveLeavesItTrue) {
  TempDir dir;
  dir.write("users.txt", users_file_of(100000));
  ASSERT_EQ(run_program(dir.path(), register_keys("zero", "pw") + kExit).exit_status, 0);
  const std::size_t history_before = dir.read("users.history").size();
  int killed_with_event = 0;
  for (int round = 0; round < 4; ++round) {
    const std::string name = "killed" + std::to_string(round);
    Session holder(dir.path());
    ASSERT_TRUE(holder.wait_for("Enter:"));
    holder.type(register_keys(name, "pw"));
    bool caught = false;
    // Later rounds wait for the event to be written before they kill.
    const bool after_event = round % 2 == 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
      if (!lock_held(dir.file("users.txt.lock"))) continue;
      kill(holder.pid(), SIGSTOP);
      caught = lock_held(dir.file("users.txt.lock")) &&
               (!after_event || dir.read("users.history").find(" " + name + " ") != std::string::npos);
      if (!caught) kill(holder.pid(), SIGCONT);
    }
    if (!caught) kill(holder.pid(), SIGCONT);
    kill(holder.pid(), SIGKILL);
    holder.finish();
    killed_with_event += dir.read("users.history").find(" " + name + " ") != std::string::npos;
    agree(dir, name.c_str());
    // The next program's save settles what the killed one left.
    ASSERT_EQ(run_program(dir.path(), register_keys("next" + std::to_string(round), "pw") + kExit).exit_status, 0);
    agree(dir, name.c_str());
    agree(dir, ("next" + std::to_string(round)).c_str());
  }
  EXPECT_GT(dir.read("users.history").size(), history_before);
  RecordProperty("killed_with_event", killed_with_event);
}

}  // namespace
