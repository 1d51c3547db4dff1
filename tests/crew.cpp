#include "crew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cluster.h"
#include "temp_dir.h"

Crew::Crew(const TempDir& dir, const std::vector<std::string>& conninfos, int changes)
    : members(conninfos.size()), changes_(changes) {
  for (std::size_t i = 0; i < conninfos.size(); ++i) {
    RunOptions options = with_database(conninfos[i]);
    options.timeout_seconds = 40;
    members[i].clerk = std::make_unique<Clerk>(dir.path(), options);
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    threads_.emplace_back([this, i] { work(members[i], static_cast<int>(i)); });
}

Crew::~Crew() { end(); }

void Crew::work(Member& m, int i) {
  m.logged_in = m.clerk->log_in(clerk_name(i), kClerkPassword);
  m.ready = true;
  while (!go_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int n = 0; m.logged_in && !stop_ && (changes_ == 0 || n < changes_); ++n) {
    const Clerk::Outcome outcome = m.clerk->change(1 + (n / 2) % 9);
    const Clock::rep at = outcome.at.time_since_epoch().count();
    if (outcome.kind != Clerk::Kind::kBooked && outcome.kind != Clerk::Kind::kCancelled) {
      m.last_failed = at;
      continue;
    }
    ++m.done;
    m.last_done = at;
  }
  m.result = m.clerk->finish();
}

Crew::Clock::time_point Crew::begin() {
  while (!std::all_of(members.begin(), members.end(), [](const Member& m) { return m.ready.load(); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken before the gate opens, so no change precedes the moment returned.
  const Clock::time_point now = Clock::now();
  go_ = true;
  return now;
}

namespace {

// Whether holds() comes true before seconds from start pass.
bool poll_until(Crew::Clock::time_point start, int seconds, const std::function<bool()>& holds) {
  return wait_until(holds, start + std::chrono::seconds(seconds));
}

}  // namespace

bool Crew::wait_all(int least, int seconds) const {
  return poll_until(Clock::now(), seconds, [&] {
    return std::all_of(members.begin(), members.end(), [&](const Member& m) { return m.done >= least; });
  });
}

bool Crew::wait_all_since(Clock::time_point mark, int seconds) const {
  const Clock::rep since = mark.time_since_epoch().count();
  return poll_until(mark, seconds, [&] {
    return std::all_of(members.begin(), members.end(), [&](const Member& m) { return m.last_done > since; });
  });
}

bool Crew::wait_any_failed_since(Clock::time_point mark, int seconds) const {
  const Clock::rep since = mark.time_since_epoch().count();
  return poll_until(mark, seconds, [&] {
    return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.last_failed > since; });
  });
}

void Crew::end() {
  // A crew with a fixed number of changes is left to finish them. stop_ goes before go_, so an
  // endless crew never begun is released without making a change.
  if (changes_ == 0) stop_ = true;
  go_ = true;
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void expect_every_change_done(const Crew& crew, int changes, const std::string& conninfo) {
  Tally tally;
  for (std::size_t i = 0; i < crew.members.size(); ++i) {
    const std::string name = clerk_name(static_cast<int>(i));
    SCOPED_TRACE(name);
    const Crew::Member& m = crew.members[i];
    if (!m.logged_in) {
      ADD_FAILURE() << "did not log in: " << m.result.err;
      continue;
    }
    EXPECT_EQ(m.done, changes) << m.result.err;
    EXPECT_EQ(m.result.exit_status, 0);
    EXPECT_EQ(m.result.err, "");
    expect_true_to(*m.clerk, name, conninfo, tally);
  }
  EXPECT_EQ(tally.extra, 0);
  EXPECT_EQ(tally.contradicted, 0);
}
