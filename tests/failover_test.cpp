// The accounts on a primary with a streaming standby: programs that go on
// through the primary's failure and the standby's promotion, a standby named
// first, and a primary fenced off once the standby took over.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "clerk.h"
#include "cluster.h"
#include "crew.h"
#include "database_support.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "temp_dir.h"
#include "transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
using transcript::kExitLoggedIn;
using transcript::login_keys;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The primary fails in the middle of the clerks' work and the standby is
// promoted: every running program works again without a restart, whichever
// host its string names first, and nothing it was told is done is lost.
TEST(Failover, ProgramsCarryOnThroughAPromotionAndLoseNoChangeToldDone) {
  const int kClerks = 16;
  TempDir dir;
  Cluster cluster(dir, kClerks, true);
  run_sql(cluster.primary.tcp_conninfo("accounts"), kHistory);
  std::vector<std::string> conninfos;
  for (int i = 0; i < kClerks; ++i)
    conninfos.push_back(i % 2 == 0 ? two_hosts(cluster.primary, cluster.standby)
                                   : two_hosts(cluster.standby, cluster.primary));
  Crew crew(dir, conninfos);
  crew.begin();
  ASSERT_TRUE(crew.wait_all(6, 60)) << "the clerks do not get going";

  const Clock::time_point crashed = Clock::now();
  cluster.primary.crash();
  // A failover tool promotes the standby once the primary no longer
  // answers its ping; meanwhile no host takes changes.
  const std::string primary = cluster.primary.tcp_conninfo("accounts");
  ASSERT_TRUE(wait_until([&] { return PQping(primary.c_str()) == PQPING_NO_RESPONSE; }))
      << "the primary still answers after its crash";
  // And a program has been told so before the standby takes over.
  ASSERT_TRUE(crew.wait_any_failed_since(crashed, 120)) << "no program met the primary's absence";
  cluster.standby.promote();
  const Clock::time_point promoted = Clock::now();
  EXPECT_TRUE(crew.wait_all_since(promoted, 20)) << "not every program works again within 20 s of the promotion";
  // And goes on working after that.
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program goes on working";
  crew.end();

  std::vector<double> refused_for;
  double back_after = 0;  // the longest wait for a change done after the promotion
  int refusals = 0;
  Tally tally;
  for (int i = 0; i < kClerks; ++i) {
    SCOPED_TRACE(clerk_name(i));
    const Crew::Member& m = crew.members[i];
    ASSERT_TRUE(m.logged_in);
    EXPECT_EQ(m.result.exit_status, 0);
    expect_true_to(*m.clerk, clerk_name(i), cluster.standby.tcp_conninfo("accounts"), tally);
    // Refusals come only with the failure, and each says why in one line.
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      if (o.at > promoted && (o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled)) {
        back_after = std::max(back_after, seconds_between(promoted, o.at));
        break;
      }
    }
    Clock::time_point first_refused{};
    bool refusing = false;
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      const bool done = o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled;
      if (o.kind == Clerk::Kind::kUnreachable || o.kind == Clerk::Kind::kNotDone ||
          o.kind == Clerk::Kind::kUnconfirmed) {
        ++refusals;
        EXPECT_GT(o.at, crashed) << "refused while the primary ran";
        // Told within the bound of a command, not left waiting.
        EXPECT_LT(seconds_between(o.began, o.at), 15.0);
        if (!refusing) first_refused = o.at;
        refusing = true;
      } else if (done && refusing) {
        refused_for.push_back(seconds_between(first_refused, o.at));
        refusing = false;
      }
    }
    std::size_t line = 0;
    for (std::size_t at = 0; at < m.result.err.size(); at = m.result.err.find('\n', at) + 1) {
      EXPECT_EQ(m.result.err.compare(at, 10, "zandorik: "), 0) << m.result.err;
      if (m.result.err.find('\n', at) == std::string::npos || ++line > 1000) break;
    }
  }
  // A change whose commit answer was lost is asked after, so no client is
  // told the opposite of what its account holds.
  EXPECT_EQ(tally.contradicted, 0);
  std::sort(refused_for.begin(), refused_for.end());
  const double longest = refused_for.empty() ? 0 : refused_for.back();
  const double median = refused_for.empty() ? 0 : refused_for[refused_for.size() / 2];
  std::printf(
      "promotion: %.2f s from the primary's failure to the standby's promotion; %zu of %d programs refused,"
      " for %.2f s (median) and %.2f s (longest), %d refusals in all; %d changes made that were told otherwise,"
      " %d refusals that contradict the account; every program had a change done within %.2f s of the promotion\n",
      seconds_between(crashed, promoted), refused_for.size(), kClerks, median, longest, refusals, tally.extra,
      tally.contradicted, back_after);
}

// A string that names the standby first finds the primary for every change;
// one that asks for any host settles on the standby, as it says.
TEST(Failover, AStandbyNamedFirst) {
  TempDir dir;
  Cluster cluster(dir, 2, false);
  const struct {
    const char* what;
    std::string conninfo;
    bool changes;
  } cases[] = {
      {"nothing said of the session", two_hosts(cluster.standby, cluster.primary), true},
      {"any session asked for", two_hosts(cluster.standby, cluster.primary, " target_session_attrs=any"), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = clerk_name(i++);
    RunOptions options = with_database(c.conninfo);
    Clerk clerk(dir.path(), options);
    ASSERT_TRUE(clerk.log_in(name, kClerkPassword)) << clerk.out() << clerk.err();
    const Clerk::Outcome booked = clerk.change(3);
    RunResult r = clerk.finish();
    EXPECT_EQ(r.exit_status, 0);
    if (c.changes) {
      EXPECT_EQ(booked.kind, Clerk::Kind::kBooked) << booked.text << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(account_of(cluster.primary.tcp_conninfo("accounts"), name), "BB 3");
    } else {
      // The server was reached and refused: said as a refusal.
      EXPECT_EQ(booked.kind, Clerk::Kind::kNotDone) << booked.text;
      EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
      EXPECT_EQ(account_of(cluster.primary.tcp_conninfo("accounts"), name), "N/A 0");
    }
  }
  // The options find the primary too.
  dir.write("more.txt", "newcomer clear N/A 0.000000 0\n");
  RunOptions options = with_database(two_hosts(cluster.standby, cluster.primary));
  options.arguments = {"--import", dir.file("more.txt")};
  RunResult imported = run_program(dir.path(), "", options);
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_NE(imported.out.find("1 account added, 0 names were already there\n"), std::string::npos) << imported.err;
  EXPECT_EQ(account_of(cluster.primary.tcp_conninfo("accounts"), "newcomer"), "N/A 0");
}

// A failover tool fences the old primary off by making it read-only while
// it still runs, and promotes the standby: a program connected to the old
// one leaves it at its first refusal and finds the new one, without a
// restart.
TEST(Failover, AFencedPrimaryIsLeftForTheNewOne) {
  TempDir dir;
  Cluster cluster(dir, 1, false);
  const std::string name = clerk_name(0);
  Clerk clerk(dir.path(), with_database(two_hosts(cluster.primary, cluster.standby)));
  ASSERT_TRUE(clerk.log_in(name, kClerkPassword)) << clerk.out() << clerk.err();
  ASSERT_EQ(clerk.change(2).kind, Clerk::Kind::kBooked);

  const std::string admin = cluster.primary.conninfo("postgres");
  run_sql(admin, "ALTER SYSTEM SET default_transaction_read_only = on");
  run_sql(admin, "SELECT pg_reload_conf()");
  ASSERT_TRUE(wait_until(cluster.primary.conninfo("accounts"), "SHOW default_transaction_read_only", "on", 10));
  // No host takes changes: the client is told so, and nothing is stored.
  const Clerk::Outcome fenced = clerk.change(0);
  EXPECT_EQ(fenced.kind, Clerk::Kind::kUnreachable) << fenced.text;

  cluster.standby.promote();
  const Clock::time_point promoted = Clock::now();
  Clerk::Outcome after{};
  do {
    after = clerk.change(0);
  } while (after.kind == Clerk::Kind::kUnreachable && Clock::now() < promoted + std::chrono::seconds(20));
  EXPECT_EQ(after.kind, Clerk::Kind::kCancelled) << after.text;
  EXPECT_EQ(after.count, 2);
  RunResult r = clerk.finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(account_of(cluster.standby.tcp_conninfo("accounts"), name), "N/A 0");
  EXPECT_EQ(account_of(cluster.primary.tcp_conninfo("accounts"), name), "BB 2");
}

// A synchronous standby that is away holds no commit beyond the bound:
// its wait is given up, the change stands on the primary alone, seen at
// once, and the client is told that it may have been done, not that it
// was; the next change of the account is not held up by its lock.
TEST(Failover, ASynchronousStandbyAwayHoldsNoCommitBeyondTheBound) {
  TempDir dir;
  Cluster cluster(dir, 1, true);
  cluster.standby.stop();
  const std::string name = clerk_name(0);
  const std::string accounts = cluster.primary.tcp_conninfo("accounts");
  RunOptions options = with_database(accounts);
  options.timeout_seconds = 120;
  // A booking, the check it sends the client to, and a cancellation.
  RunResult r = run_program(dir.path(),
                            login_keys(name, kClerkPassword) + "\n1\nBB\n1\n2\n\n2\n\n4\n\n" + kExitLoggedIn, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  const std::size_t booked = r.out.find(kUnconfirmed);
  const std::size_t seen = r.out.find("You have booked 2 tickets for a sum total of P 10000.000000 for tour code BB");
  const std::size_t cancelled = r.out.rfind(kUnconfirmed);
  EXPECT_NE(booked, std::string::npos) << r.out;
  EXPECT_NE(seen, std::string::npos) << r.out;
  EXPECT_LT(booked, seen) << r.out;
  EXPECT_LT(seen, cancelled) << r.out;
  EXPECT_NE(cancelled, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kDone), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sorry, that cannot be done"), std::string::npos) << r.out;
  EXPECT_EQ(account_of(accounts, name), "N/A 0");
  const std::string said =
      "zandorik: the accounts database did not confirm the change (no answer within 10 s; then the synchronous"
      " standby did not confirm the commit, which stands on the server alone)\n";
  EXPECT_EQ(r.err, said + said);

  // An import likewise, with the words of an import it cannot be sure of.
  dir.write("more.txt", "newcomer " + token_for("n") + " N/A 0.000000 0\n");
  options.arguments = {"--import", dir.file("more.txt")};
  RunResult imported = run_program(dir.path(), "", options);
  EXPECT_EQ(imported.exit_status, 1) << imported.out;
  EXPECT_EQ(imported.out, "");
  EXPECT_EQ(imported.err, "zandorik: could not learn whether " + dir.file("more.txt") +
                              " was imported (no answer within 10 s; then the synchronous standby did not confirm the"
                              " commit, which stands on the server alone); check with --export\n");
  EXPECT_EQ(account_of(accounts, "newcomer"), "N/A 0");
}

}  // namespace
