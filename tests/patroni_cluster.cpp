#include "patroni_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "cluster.h"
#include "crew.h"
#include "pg_server.h"
#include "recipe.h"
#include "wire.h"

// A TCP relay from a node to etcd. Cut, it forwards nothing and answers
// nothing, as a network that drops every packet; reconnected, it drops the
// connections that were cut, as their peers' time-outs would, and forwards
// new ones.
class EtcdRelay {
 public:
  explicit EtcdRelay(int etcd_port) : listener_(true, 64), etcd_port_(etcd_port) {
    if (!listener_.start([this](int client, int) { serve(client); }))
      throw std::runtime_error("the relay to etcd cannot listen");
    const std::string& host = listener_.host();
    port_ = std::stoi(host.substr(host.rfind('=') + 1));
  }
  // Lets every connection go and ends them, while what they wait on stands.
  ~EtcdRelay() {
    reconnect();
    listener_.stop();
  }
  int port() const { return port_; }
  void cut() {
    std::lock_guard<std::mutex> hold(changing_);
    cut_ = true;
  }
  void reconnect() {
    {
      std::lock_guard<std::mutex> hold(changing_);
      ++generation_;
      cut_ = false;
    }
    changed_.notify_all();
  }

 private:
  void serve(int client) {
    const int born = generation_;
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(etcd_port_));
    if (up >= 0 && connect(up, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) pump(client, up, born);
    if (up >= 0) close(up);
    close(client);
  }

  void pump(int client, int up, int born) {
    char buffer[65536];
    while (!listener_.stopping() && generation_ == born) {
      if (cut_) {
        // Nothing moves until the relay is reconnected.
        std::unique_lock<std::mutex> hold(changing_);
        changed_.wait(hold, [&] { return !cut_ || generation_ != born; });
        continue;
      }
      pollfd both[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (poll(both, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (both[side].revents == 0) continue;
        const ssize_t got = read(both[side].fd, buffer, sizeof buffer);
        if (got <= 0) return;
        const int to = side == 0 ? up : client;
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
          if (n <= 0) return;
          sent += n;
        }
      }
    }
  }

  WireListener listener_;
  int etcd_port_;
  int port_ = 0;
  std::mutex changing_;
  std::condition_variable changed_;
  std::atomic<bool> cut_{false};
  std::atomic<int> generation_{0};
};

namespace {

const char kReplicationPassword[] = "copy me";
const char kRewindPassword[] = "rewind me";
const char kApiPassword[] = "steer me";
const char kClerk[] = "clerk";

using Clock = std::chrono::steady_clock;

// Whether holds() comes true within seconds. Each look asks a REST API or a
// server, which paces the polling by itself.
bool poll_until(int seconds, const std::function<bool()>& holds) { return wait_until(holds, seconds); }

// A port of 127.0.0.1 that nothing listens on now, below the range the
// kernel hands out for outgoing connections: the many connections the
// tests make while etcd and the nodes start would take a port chosen free
// in that range, now and then, before the server binds it.
int quiet_port() {
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range_file >> low;
  const int bottom = 10000;
  if (low <= bottom + 1000) return free_port();
  static std::mt19937 pick(std::random_device{}());
  // Each once in this process, since none is bound until its server starts.
  static std::set<int> given;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(bottom, low - 1)(pick);
    if (!given.insert(port).second) continue;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (bound) return port;
  }
  return free_port();
}

// Every process whose working directory is dir or under it: etcd, Patroni,
// PostgreSQL's server and each program they started run there.
std::vector<pid_t> processes_under(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (dirent* entry = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    char link[64], cwd[4096];
    std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(pid));
    const ssize_t n = readlink(link, cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    cwd[n] = '\0';
    const std::size_t size = dir.size();
    if (dir.compare(0, size, cwd, std::min(size, static_cast<std::size_t>(n))) == 0 &&
        (static_cast<std::size_t>(n) == size || cwd[size] == '/'))
      found.push_back(pid);
  }
  closedir(processes);
  return found;
}

// Kills every process under dir until none is left, or for about a minute;
// each one killed is waited for by its pidfd, which reads once it ends.
void kill_all_under(const std::string& dir) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < deadline) {
    const std::vector<pid_t> left = processes_under(dir);
    if (left.empty()) return;
    for (pid_t pid : left) {
      const int ends = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      kill(pid, SIGKILL);
      if (ends < 0) continue;  // gone already
      pollfd ended = {ends, POLLIN, 0};
      poll(&ended, 1, 1000);
      close(ends);
    }
  }
}

// The last lines of a log, without those that say all is as it was.
std::string tail_of(const std::string& path, std::size_t bytes = 8000) {
  const std::string all = TempDir::slurp(path);
  std::string text;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    const std::string line = all.substr(at, end - at);
    if (line.find("INFO: no action.") == std::string::npos && line.find("could not accept SSL") == std::string::npos)
      text += line;
    at = end;
  }
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// The number after "key": in a JSON text, or -1.
long json_number(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::atol(json.c_str() + at + key.size() + 4);
}

}  // namespace

PatroniCluster::PatroniCluster(const TempDir& work, int clerks) {
  if (geteuid() != 0) throw std::runtime_error("the recipe runs as root");
  chmod(dir_.path().c_str(), 0755);
  // The guardian waits for this process to end, whichever way, and then
  // kills what is left; the pipe's end here closes with it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string dir = dir_.path();
  const pid_t guardian = fork();
  if (guardian < 0) throw std::runtime_error("fork failed");
  if (guardian == 0) {
    setsid();  // an interrupt from the terminal must not take it first
    if (chdir("/") != 0) _exit(1);
    close(fds[1]);
    char byte;
    while (read(fds[0], &byte, 1) > 0) {
    }
    kill_all_under(dir);
    // A test process that was killed left its files too.
    execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
    _exit(0);
  }
  close(fds[0]);
  guardian_pipe_ = fds[1];
  try {
    run_recipes(work, clerks);
  } catch (const std::exception& e) {
    const std::string why = std::string(e.what()) + "\n" + logs();
    kill_all_under(dir_.path());
    throw std::runtime_error(why);
  }
}

PatroniCluster::~PatroniCluster() {
  for (auto& relay : relay_)
    if (relay) relay->reconnect();
  kill_all_under(dir_.path());
  for (pid_t& pid : patroni_)
    if (pid > 0) waitpid(pid, nullptr, 0);
  if (etcd_ > 0) waitpid(etcd_, nullptr, 0);
  if (guardian_pipe_ >= 0) close(guardian_pipe_);
}

void PatroniCluster::run_recipes(const TempDir& work, int clerks) {
  const std::string admin = dir_.file("admin");
  mkdir(admin.c_str(), 0755);
  const auto run = [&](const std::string& what, const std::string& script, const std::string& input,
                       const std::string& pghost = "/nonexistent", const std::string& pgport = "5432") {
    RunResult r = run_script(admin, script, input, pghost, pgport);
    if (r.exit_status != 0) throw std::runtime_error("the recipe's " + what + " failed: " + r.out + r.err);
  };
  run("certificates", with(recipe("three machines, certificates"), {{"machines", "localhost"}}), "");

  etcd_port_ = quiet_port();
  etcd_peer_port_ = quiet_port();
  run("etcd", with(recipe("three machines, etcd"), {{"me", "localhost"},
                                                    {"members", "localhost"},
                                                    {"listen", "127.0.0.1"},
                                                    {"client_port", std::to_string(etcd_port_)},
                                                    {"peer_port", std::to_string(etcd_peer_port_)},
                                                    {"data", dir_.file("etcd/data")},
                                                    {"conf", dir_.file("etcd.conf")},
                                                    {"owner", "postgres"},
                                                    {"restart", ":"}}),
      "");
  start_etcd();

  const std::string passwords =
      std::string(kReplicationPassword) + "\n" + kRewindPassword + "\n" + kApiPassword + "\n";
  for (int i = 0; i < kNodes; ++i) {
    relay_[i] = std::make_unique<EtcdRelay>(etcd_port_);
    port_[i] = quiet_port();
    api_port_[i] = quiet_port();
    mkdir(node_dir(i).c_str(), 0700);
    hand_to_server_user(node_dir(i));
    run("node " + std::to_string(i + 1),
        with(recipe("three machines, node"), {{"node", "node" + std::to_string(i + 1)},
                                              {"me", "localhost"},
                                              {"etcd", "localhost:" + std::to_string(relay_[i]->port())},
                                              {"clerk", kClerk},
                                              {"listen", "127.0.0.1"},
                                              {"port", std::to_string(port_[i])},
                                              {"api_port", std::to_string(api_port_[i])},
                                              {"data", node_dir(i) + "/data"},
                                              {"socket", node_dir(i)},
                                              {"conf", node_dir(i) + "/conf"},
                                              {"restart", ":"}}),
        passwords);
  }
  for (int i = 0; i < kNodes; ++i) start_node(i);
  const int first = wait_for_leader(-1, 120);
  if (first < 0) throw std::runtime_error("no node became the leader");
  for (int i = 0; i < kNodes; ++i)
    if (i != first && !wait_for_standby(i, 120))
      throw std::runtime_error("node " + std::to_string(i + 1) + " did not become a standby");
  if (!poll_until(60, [&] { return sync_standby() >= 0; }))
    throw std::runtime_error("no standby became synchronous");

  const std::string clerk_password = std::string(kClerkPassword) + "\n" + kClerkPassword + "\n";
  run("database", with(recipe("three machines, database"), {{"clerk", kClerk}}), clerk_password, node_dir(first),
      std::to_string(port_[first]));

  // The terminal recipe's string, as the program would be given it.
  std::string terminal = with(recipe("three machines, terminal"), {{"db1", "localhost:" + std::to_string(port_[0])},
                                                                   {"db2", "localhost:" + std::to_string(port_[1])},
                                                                   {"db3", "localhost:" + std::to_string(port_[2])},
                                                                   {"clerk", kClerk}});
  const std::size_t last = terminal.rfind("zandorik\n");
  if (last == std::string::npos || last + 9 != terminal.size())
    throw std::runtime_error("the terminal recipe does not end by starting zandorik");
  terminal.replace(last, 9, "printf %s \"$ZANDORIK_DATABASE\"\n");
  RunResult said = run_script(admin, terminal, "", "/nonexistent", "5432");
  if (said.exit_status != 0 || said.out.empty()) throw std::runtime_error("the terminal recipe failed: " + said.err);
  dir_.write("clerk.pgpass", std::string("*:*:zandorik:") + kClerk + ":" + kClerkPassword + "\n");
  chmod(dir_.file("clerk.pgpass").c_str(), 0600);
  conninfo_ = said.out + "?passfile=" + dir_.file("clerk.pgpass") + "&sslrootcert=" + admin + "/root.crt";

  // A standby refuses the clerk until it has replayed the role and the
  // database.
  for (int i = 0; i < kNodes; ++i)
    if (!poll_until(60, [&] {
          try {
            return run_sql(node_conninfo(i), "SELECT 1") == "1";
          } catch (const std::runtime_error&) {
            return false;
          }
        }))
      throw std::runtime_error("node " + std::to_string(i + 1) + " does not let the clerk in");
  import_clerks(work, conninfo_, clerks);
  run_sql(node_conninfo(first), kHistory);
}

std::string PatroniCluster::node_conninfo(int i) const {
  return "host=localhost port=" + std::to_string(port_[i]) + " user=" + kClerk +
         " dbname=zandorik passfile=" + dir_.file("clerk.pgpass") + " sslrootcert=" + dir_.file("admin/root.crt") +
         " connect_timeout=5";
}

pid_t PatroniCluster::spawn(const std::string& cwd, const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // A clean environment, as a service's: the server user's home, where
  // libpq looks for its client's files, not the tests'.
  const struct passwd* user = geteuid() == 0 ? getpwnam("postgres") : getpwuid(geteuid());
  if (user == nullptr) throw std::runtime_error("there is no postgres system user to run the cluster as");
  const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("HOME=") + user->pw_dir,
                                                std::string("USER=") + user->pw_name,
                                                std::string("LOGNAME=") + user->pw_name, "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  mkdir(cwd.c_str(), 0700);
  hand_to_server_user(cwd);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own, as a service's: an interrupt from the
    // terminal is for the tests alone.
    setsid();
    if (chdir(cwd.c_str()) != 0) _exit(127);
    become_server_user();
    dup2(out, 1);
    dup2(out, 2);
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out);
  return pid;
}

void PatroniCluster::start_etcd() {
  // As Debian's unit runs it: the settings file read into the environment.
  etcd_ = spawn(dir_.file("etcd"), {"/bin/bash", "-c", "set -a; . " + dir_.file("etcd.conf") + "; exec /usr/bin/etcd"},
                dir_.file("etcd.log"));
}

void PatroniCluster::kill_etcd() {
  kill(etcd_, SIGKILL);
  waitpid(etcd_, nullptr, 0);
  etcd_ = -1;
}

void PatroniCluster::start_node(int i) {
  patroni_[i] = spawn(node_dir(i), {"/usr/bin/patroni", node_dir(i) + "/conf/config.yml"},
                      node_dir(i) + "/patroni.log");
}

void PatroniCluster::kill_node(int i) {
  const pid_t postmaster = static_cast<pid_t>(std::atol(TempDir::slurp(node_dir(i) + "/data/postmaster.pid").c_str()));
  kill(patroni_[i], SIGKILL);
  if (postmaster > 0) kill(postmaster, SIGKILL);
  waitpid(patroni_[i], nullptr, 0);
  patroni_[i] = -1;
  // The server's other processes end once they see it gone; a new one
  // cannot start while they hold its shared memory.
  if (!poll_until(60, [&] { return processes_under(node_dir(i)).empty(); }))
    throw std::runtime_error("node " + std::to_string(i + 1) + "'s processes outlive its kill");
}

void PatroniCluster::cut_from_etcd(int i) {
  relay_[i]->cut();
  cut_[i] = true;
}

void PatroniCluster::reconnect_to_etcd(int i) {
  relay_[i]->reconnect();
  cut_[i] = false;
}

std::string PatroniCluster::api(int i, const std::string& path, int* code) const {
  RunOptions options;
  options.program = "/usr/bin/curl";
  options.timeout_seconds = 20;
  options.arguments = {"-s",
                       "--max-time",
                       "3",
                       "--cacert",
                       dir_.file("admin/root.crt"),
                       "-w",
                       "\n%{http_code}",
                       "https://localhost:" + std::to_string(api_port_[i]) + path};
  const RunResult r = run_program(dir_.path(), "", options);
  const std::size_t end = r.out.rfind('\n');
  if (code != nullptr) *code = end == std::string::npos ? 0 : std::atoi(r.out.c_str() + end + 1);
  return end == std::string::npos ? "" : r.out.substr(0, end);
}

int PatroniCluster::leader() const {
  for (int i = 0; i < kNodes; ++i) {
    int code = 0;
    api(i, "/primary", &code);
    if (code == 200) return i;
  }
  return -1;
}

int PatroniCluster::sync_standby() const {
  for (int i = 0; i < kNodes; ++i) {
    int code = 0;
    api(i, "/sync", &code);
    if (code == 200) return i;
  }
  return -1;
}

int PatroniCluster::wait_for_leader(int not_this, int seconds) const {
  int found = -1;
  poll_until(seconds, [&] {
    found = leader();
    return found >= 0 && found != not_this;
  });
  return found >= 0 && found != not_this ? found : -1;
}

bool PatroniCluster::wait_for_no_primary(int seconds) const { return poll_until(seconds, [&] { return leader() < 0; }); }

bool PatroniCluster::wait_for_standby(int i, int seconds) const {
  return poll_until(seconds, [&] {
    const int lead = leader();
    if (lead < 0 || lead == i) return false;
    int code = 0;
    const std::string mine = api(i, "/replica", &code);
    if (code != 200) return false;
    const std::string theirs = api(lead, "/patroni");
    const std::string name = "\"application_name\": \"node" + std::to_string(i + 1) + "\"";
    const std::size_t at = theirs.find(name);
    const std::size_t state = at == std::string::npos ? at : theirs.find("\"state\": ", at);
    return json_number(mine, "timeline") == json_number(theirs, "timeline") && state != std::string::npos &&
           theirs.compare(state + 9, 11, "\"streaming\"") == 0;
  });
}

RunResult PatroniCluster::patronictl(int i, const std::vector<std::string>& arguments) const {
  RunOptions options;
  options.program = "/usr/bin/patronictl";
  options.timeout_seconds = 120;
  options.arguments = {"-c", node_dir(i) + "/conf/config.yml"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return run_program(dir_.path(), "", options);
}

std::string PatroniCluster::logs() const {
  int reached = 0;
  while (reached + 1 < kNodes && cut_[reached]) ++reached;
  const RunResult list = patronictl(reached, {"list"});
  std::string all = "patronictl list:\n" + list.out + list.err + "\netcd:\n" + tail_of(dir_.file("etcd.log"), 1000);
  for (int i = 0; i < kNodes; ++i) all += "\nnode" + std::to_string(i + 1) + ":\n" + tail_of(node_dir(i) + "/patroni.log");
  return all;
}

std::vector<double> refusal_spells(const Crew& crew) {
  std::vector<double> spells;
  for (const Crew::Member& m : crew.members) {
    bool refusing = false;
    Clock::time_point first{};
    for (const Clerk::Outcome& o : m.clerk->outcomes()) {
      const bool done = o.kind == Clerk::Kind::kBooked || o.kind == Clerk::Kind::kCancelled;
      if (!done && !refusing) first = o.began;
      refusing = refusing || !done;
      if (done && refusing) {
        spells.push_back(std::chrono::duration<double>(o.at - first).count());
        refusing = false;
      }
    }
  }
  return spells;
}

std::string spread(std::vector<double> spells) {
  if (spells.empty()) return "no refusal";
  std::sort(spells.begin(), spells.end());
  char line[128];
  std::snprintf(line, sizeof line, "median %.2f s, longest %.2f s over %zu spells", spells[spells.size() / 2],
                spells.back(), spells.size());
  return line;
}
