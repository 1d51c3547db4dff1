// Three database machines under Patroni, set up by the README's recipe, with
// sixteen programs booking and cancelling throughout: a leader killed, the
// same without synchronous mode, a planned switchover, a leader cut off from
// etcd, and etcd lost. Each program must go on without a restart, and every
// change it was told is done must be in the new leader's table, once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "clerk.h"
#include "cluster.h"
#include "crew.h"
#include "patroni_cluster.h"
#include "pg_server.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kClerks = 16;

// Holds every member of crew against the history on the database of
// conninfo: logged in, ended with status 0, each line on standard error the
// program's own, and every change told done there once, in order; returns
// the tally of what the server made that clients were told otherwise.
Tally hold_crew(const Crew& crew, const std::string& conninfo, bool count_losses = false) {
  Tally tally;
  tally.count_losses = count_losses;
  for (std::size_t i = 0; i < crew.members.size(); ++i) {
    const std::string name = clerk_name(static_cast<int>(i));
    SCOPED_TRACE(name);
    const Crew::Member& m = crew.members[i];
    if (!m.logged_in) {
      ADD_FAILURE() << "did not log in: " << m.result.err;
      continue;
    }
    EXPECT_EQ(m.result.exit_status, 0) << m.result.err;
    for (std::size_t at = 0; at < m.result.err.size(); at = m.result.err.find('\n', at) + 1) {
      EXPECT_EQ(m.result.err.compare(at, 10, "zandorik: "), 0) << m.result.err;
      if (m.result.err.find('\n', at) == std::string::npos) break;
    }
    expect_true_to(*m.clerk, name, conninfo, tally);
    // A change whose commit was sent but not confirmed within the
    // program's bound, while no node led, may have been made: the client
    // was told so, and a later change finds it. Any other refusal said
    // nothing was changed, and the account must bear that out.
    bool may_have_been_made = false;
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      // Where changes told done may be lost, a client is then told the
      // account holds what it was not told: counted in the tally.
      if (o.kind == Clerk::Kind::kContradicted && !count_losses) {
        EXPECT_TRUE(may_have_been_made) << "told what the account does not hold: " << o.text;
      }
      if (o.kind == Clerk::Kind::kUnconfirmed) may_have_been_made = true;
      if (o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled || o.kind == Clerk::Kind::kContradicted)
        may_have_been_made = false;
    }
  }
  return tally;
}

std::vector<std::string> everyone(const PatroniCluster& cluster) {
  return std::vector<std::string>(kClerks, cluster.conninfo());
}

// Every account and its history as node i has them, to hold two nodes'
// copies side by side.
std::string contents(const PatroniCluster& cluster, int i) {
  return run_sql(cluster.node_conninfo(i),
                 "SELECT (SELECT string_agg(name || ' ' || place || ' ' || count, ',' ORDER BY name)"
                 " FROM zandorik_accounts) || '|' || (SELECT count(*) FROM history)");
}

// Waits until node i, a standby, has everything the leader has, and holds
// that it takes no change.
void expect_a_faithful_standby(const PatroniCluster& cluster, int i, int leader) {
  ASSERT_TRUE(cluster.wait_for_standby(i, 120)) << "node" << i + 1 << " does not follow the leader\n"
                                                 << cluster.logs();
  EXPECT_EQ(run_sql(cluster.node_conninfo(i), "SELECT pg_is_in_recovery()"), "t");
  const std::string want = contents(cluster, leader);
  EXPECT_TRUE(wait_until([&] { return contents(cluster, i) == want; }, 60))
      << "node" << i + 1 << " has " << contents(cluster, i) << "\nthe leader " << want;
}

// A change told done after from and before to, by any member; its name.
std::string done_between(const Crew& crew, Clock::time_point from, Clock::time_point to) {
  for (std::size_t i = 0; i < crew.members.size(); ++i)
    for (const Clerk::Outcome& o : crew.members[i].clerk->outcomes())
      if ((o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled) && o.at > from && o.at < to)
        return clerk_name(static_cast<int>(i));
  return "";
}

// Frees every account and forgets its history, on the leader, so that a
// new crew's clerks start from what they assume.
void start_afresh(const PatroniCluster& cluster, int leader) {
  run_sql(cluster.node_conninfo(leader),
          "UPDATE zandorik_accounts SET place = 'N/A', price = 0, count = 0; TRUNCATE history");
}

class Patroni : public ::testing::Test {
 protected:
  void SetUp() override {
    // runuser, the postgres system user and the recipe's installs need
    // root, as the recipe does.
    if (geteuid() != 0) GTEST_SKIP() << "the recipe runs as root";
  }
};

// The leader's PostgreSQL and its Patroni die at once, five times over on
// one cluster: the sync standby takes over, every program carries on, no
// change told done is lost, and the lost node comes back as a standby.
TEST_F(Patroni, AKilledLeaderGivesWayAndLosesNoChangeToldDone) {
  TempDir work;
  PatroniCluster cluster(work, kClerks);
  std::vector<double> spells;
  int extra = 0;
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int old = cluster.leader();
    ASSERT_GE(old, 0) << cluster.logs();
    ASSERT_TRUE(wait_until([&] { return cluster.sync_standby() >= 0; })) << cluster.logs();
    start_afresh(cluster, old);
    Crew crew(work, everyone(cluster));
    crew.begin();
    ASSERT_TRUE(crew.wait_all(3, 60)) << "the clerks do not get going";
    cluster.kill_node(old);
    const int next = cluster.wait_for_leader(old, 120);
    ASSERT_GE(next, 0) << "no node took over\n" << cluster.logs();
    EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works again";
    crew.end();
    extra += hold_crew(crew, cluster.node_conninfo(next)).extra;
    const std::vector<double> these = refusal_spells(crew);
    spells.insert(spells.end(), these.begin(), these.end());

    cluster.start_node(old);
    expect_a_faithful_standby(cluster, old, next);
    if (HasFatalFailure()) return;
  }
  std::printf("leader killed, five runs: %zu programs' refusals, %s; %d changes made that were told otherwise\n",
              spells.size(), spread(spells).c_str(), extra);
}

// Without synchronous mode a standby may be promoted without the last
// changes told done: how many, measured over one failover.
TEST_F(Patroni, WithoutSynchronousModeAFailoverMayLoseChangesToldDone) {
  TempDir work;
  PatroniCluster cluster(work, kClerks);
  const RunResult set = cluster.patronictl(0, {"edit-config", "-s", "synchronous_mode=false", "--force"});
  ASSERT_EQ(set.exit_status, 0) << set.out << set.err;
  const int old = cluster.leader();
  ASSERT_GE(old, 0);
  ASSERT_TRUE(wait_until([&] { return cluster.api(old, "/patroni").find("\"sync_state\": \"sync\"") == std::string::npos; }))
      << cluster.api(old, "/patroni");
  Crew crew(work, everyone(cluster));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the clerks do not get going";
  cluster.kill_node(old);
  const int next = cluster.wait_for_leader(old, 120);
  ASSERT_GE(next, 0) << "no node took over\n" << cluster.logs();
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works again";
  crew.end();
  const Tally tally = hold_crew(crew, cluster.node_conninfo(next), true);
  int done = 0;
  for (const Crew::Member& m : crew.members) done += m.done;
  std::printf(
      "leader killed without synchronous mode: %d of %d changes told done were lost, %d clients then told their"
      " account holds what they were not told; refusals %s\n",
      tally.lost, done, tally.contradicted, spread(refusal_spells(crew)).c_str());
}

// A planned switch to a standby: a few seconds of refusals, nothing lost,
// and the former leader follows the new one.
TEST_F(Patroni, ASwitchoverLosesNothing) {
  TempDir work;
  PatroniCluster cluster(work, kClerks);
  const int old = cluster.leader();
  ASSERT_GE(old, 0);
  // In synchronous mode only the sync standby may take over.
  const int candidate = cluster.sync_standby();
  ASSERT_GE(candidate, 0);
  Crew crew(work, everyone(cluster));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the clerks do not get going";
  const RunResult switched =
      cluster.patronictl(old, {"switchover", "--leader", "node" + std::to_string(old + 1), "--candidate",
                               "node" + std::to_string(candidate + 1), "--force"});
  ASSERT_EQ(switched.exit_status, 0) << switched.out << switched.err;
  ASSERT_EQ(cluster.wait_for_leader(old, 120), candidate) << switched.out << switched.err << cluster.logs();
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works again";
  crew.end();
  hold_crew(crew, cluster.node_conninfo(candidate));
  std::printf("switchover: refusals %s\n", spread(refusal_spells(crew)).c_str());
  expect_a_faithful_standby(cluster, old, candidate);
}

// The leader loses etcd while its PostgreSQL still answers: its Patroni
// makes it a standby, another node takes over, and no change told done is
// lost; once etcd is in reach again it follows the new leader.
TEST_F(Patroni, ALeaderCutOffFromEtcdStepsDownAndLosesNothing) {
  TempDir work;
  PatroniCluster cluster(work, kClerks);
  const int old = cluster.leader();
  ASSERT_GE(old, 0);
  Crew crew(work, everyone(cluster));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the clerks do not get going";
  cluster.cut_from_etcd(old);
  const int next = cluster.wait_for_leader(old, 120);
  ASSERT_GE(next, 0) << "no node took over\n" << cluster.logs();
  // Its server still answers, as a standby that takes no change.
  EXPECT_TRUE(wait_until([&] {
    try {
      return run_sql(cluster.node_conninfo(old), "SELECT pg_is_in_recovery()") == "t";
    } catch (const std::runtime_error&) {
      return false;
    }
  })) << cluster.logs();
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works again";
  crew.end();
  hold_crew(crew, cluster.node_conninfo(next));
  std::printf("leader cut off from etcd: refusals %s\n", spread(refusal_spells(crew)).c_str());
  // Back in reach, it follows the new leader, and what was done there
  // stays done.
  cluster.reconnect_to_etcd(old);
  expect_a_faithful_standby(cluster, old, next);
  EXPECT_EQ(cluster.leader(), next);
  hold_crew(crew, cluster.node_conninfo(next));
}

// etcd is lost: the leader steps down and no change is made until it is
// back; every change meanwhile is refused, said in one line, and the
// programs carry on once a leader is chosen again.
TEST_F(Patroni, WithoutEtcdNoChangeIsMadeAndTheProgramsWaitForIt) {
  TempDir work;
  PatroniCluster cluster(work, kClerks);
  Crew crew(work, everyone(cluster));
  crew.begin();
  ASSERT_TRUE(crew.wait_all(3, 60)) << "the clerks do not get going";
  cluster.kill_etcd();
  ASSERT_TRUE(cluster.wait_for_no_primary(120)) << "the leader goes on without etcd\n" << cluster.logs();
  const Clock::time_point stepped_down = Clock::now();
  EXPECT_TRUE(crew.wait_any_failed_since(stepped_down, 60)) << "no program met etcd's absence";
  // Each program has met it, then etcd comes back.
  EXPECT_TRUE(wait_until([&] {
    for (const Crew::Member& m : crew.members)
      if (m.last_failed <= stepped_down.time_since_epoch().count()) return false;
    return true;
  }, 60));
  const Clock::time_point restarted = Clock::now();
  cluster.start_etcd();
  const int next = cluster.wait_for_leader(-1, 120);
  ASSERT_GE(next, 0) << "no node took the lead once etcd was back\n" << cluster.logs();
  EXPECT_TRUE(crew.wait_all_since(Clock::now(), 60)) << "not every program works again";
  crew.end();
  EXPECT_EQ(done_between(crew, stepped_down, restarted), "") << "a change was told done while etcd was away";
  int unreachable = 0;
  for (const Crew::Member& m : crew.members)
    for (const Clerk::Outcome& o : m.clerk->outcomes())
      if (o.at > stepped_down && o.at < restarted) {
        // One whose commit the stepping down cut off is said to be
        // unconfirmed; every other, that nothing was changed.
        EXPECT_TRUE(o.kind == Clerk::Kind::kUnreachable || o.kind == Clerk::Kind::kUnconfirmed) << o.kind;
        unreachable += o.kind == Clerk::Kind::kUnreachable;
      }
  EXPECT_GT(unreachable, 0);
  hold_crew(crew, cluster.node_conninfo(next));
  std::printf("etcd lost: %d changes refused while it was away; refusals %s\n", unreachable,
              spread(refusal_spells(crew)).c_str());
}

}  // namespace
