// Three database machines under Patroni and one etcd member, all of the
// tests' own, set up by the README's recipe for three database machines on
// 127.0.0.1 at ports chosen free, with their data in a temporary directory
// and run as the postgres system user when the tests run as root. Each node
// reaches etcd through a relay of its own, which can cut it off as a broken
// network would. A guardian process kills every process of the cluster
// (etcd, Patroni, PostgreSQL and what they started) and removes its files
// when the process that made it ends, however that ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "temp_dir.h"

class EtcdRelay;

class PatroniCluster {
 public:
  static constexpr int kNodes = 3;

  // Runs the recipe, starts etcd and the three nodes, waits for a leader
  // with two streaming standbys, one of them synchronous, and imports the
  // accounts clerk00 and on, as many as clerks (password kClerkPassword),
  // through the program, with kHistory keeping their changes. work is
  // where the program runs. Throws with the reason when any step fails.
  PatroniCluster(const TempDir& work, int clerks);
  // Kills every process of the cluster and waits until they are gone.
  ~PatroniCluster();
  PatroniCluster(const PatroniCluster&) = delete;
  PatroniCluster& operator=(const PatroniCluster&) = delete;

  // The terminal recipe's string, which names the three nodes, with where
  // the tests keep the clerk's password file and the agency's certificate.
  const std::string& conninfo() const { return conninfo_; }
  // A string for node i alone, which takes any session.
  std::string node_conninfo(int i) const;

  // The node that holds the lock and runs as primary, as the REST API's
  // /primary tells; -1 when none does.
  int leader() const;
  // Waits until a node other than not_this holds the lock; its index, or -1
  // after seconds.
  int wait_for_leader(int not_this, int seconds) const;
  // The leader's synchronous standby, as the REST API's /sync tells; -1
  // when none is.
  int sync_standby() const;
  // Waits until no node runs as primary; whether it came within seconds.
  bool wait_for_no_primary(int seconds) const;
  // Waits until node i is a standby of the leader on the leader's timeline,
  // streaming from it; whether it came within seconds.
  bool wait_for_standby(int i, int seconds) const;
  // What node i's REST API answers for path (such as "/patroni"); code is
  // its HTTP status, 0 when it did not answer.
  std::string api(int i, const std::string& path, int* code = nullptr) const;

  // Kills node i's Patroni and its PostgreSQL with SIGKILL at once, as a
  // machine that loses its power, and waits until all their processes are
  // gone.
  void kill_node(int i);
  // Starts node i's Patroni, as the service does.
  void start_node(int i);
  // Kills etcd with SIGKILL, and starts it again on the data it kept.
  void kill_etcd();
  void start_etcd();
  // Has node i's traffic to etcd dropped, as a broken network would, and
  // let through again.
  void cut_from_etcd(int i);
  void reconnect_to_etcd(int i);

  // Runs patronictl with node i's configuration, as an administrator on
  // that machine would.
  RunResult patronictl(int i, const std::vector<std::string>& arguments) const;
  // The last lines of every log, for a failing test to show.
  std::string logs() const;

 private:
  std::string node_dir(int i) const { return dir_.file("node" + std::to_string(i + 1)); }
  pid_t spawn(const std::string& cwd, const std::vector<std::string>& argv, const std::string& log);
  void run_recipes(const TempDir& work, int clerks);

  TempDir dir_;
  int guardian_pipe_ = -1;
  int etcd_port_ = 0, etcd_peer_port_ = 0;
  int port_[kNodes] = {}, api_port_[kNodes] = {};
  pid_t etcd_ = -1;
  pid_t patroni_[kNodes] = {-1, -1, -1};
  std::unique_ptr<EtcdRelay> relay_[kNodes];
  bool cut_[kNodes] = {};
  std::string conninfo_;
};

struct Crew;
// How long the crew's programs went without service: for each, from the
// moment a change that was refused was typed (the first of a run of
// refusals) to the moment the next change was told done; one figure, in
// seconds, for each such spell.
std::vector<double> refusal_spells(const Crew& crew);
// The median and the longest of spells, as "median 1.23 s, longest 4.56 s
// over 16 spells".
std::string spread(std::vector<double> spells);
