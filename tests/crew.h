// One program per clerk (clerk00 and on, each on its own account), each
// logged in and then booking and cancelling in a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clerk.h"
#include "runner.h"

class TempDir;

struct Crew {
  using Clock = std::chrono::steady_clock;
  struct Member {
    std::unique_ptr<Clerk> clerk;
    std::atomic<bool> logged_in{false};
    std::atomic<bool> ready{false};  // logged in, or failed to
    std::atomic<int> done{0};        // changes told done
    // When the last change told done, and the last one told otherwise,
    // were shown; 0 before the first.
    std::atomic<Clock::rep> last_done{0};
    std::atomic<Clock::rep> last_failed{0};
    RunResult result;
  };

  // Starts a program per connection string and logs each in. Each makes up
  // to changes changes (until end() when 0) once begin() is called.
  Crew(const TempDir& dir, const std::vector<std::string>& conninfos, int changes = 0);
  // Ends the work, as end() does.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Waits until every program has logged in or failed to, then lets them
  // all change at once; the moment they were let go.
  Clock::time_point begin();
  // Waits until every member's count of changes told done reaches least, or
  // seconds pass; whether it did.
  bool wait_all(int least, int seconds) const;
  // Waits until every member had a change told done after mark, or seconds
  // from mark pass; whether it did.
  bool wait_all_since(Clock::time_point mark, int seconds) const;
  // Waits until some member had a change told anything but done after
  // mark, or seconds from mark pass; whether one did.
  bool wait_any_failed_since(Clock::time_point mark, int seconds) const;
  // Stops every member after its current change, has it exit, and waits.
  void end();

  std::vector<Member> members;

 private:
  void work(Member& m, int i);

  int changes_;
  std::vector<std::thread> threads_;
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
};

// Holds every member of crew as test failures: logged in, each of its
// changes told done, ended with status 0 and nothing on standard error,
// and told the truth, by the history kept in the database of conninfo, with
// nothing made there that no one was told or refused against what was held.
// REQUIRES: the crew has ended; kHistory ran there before the first change.
void expect_every_change_done(const Crew& crew, int changes, const std::string& conninfo);
