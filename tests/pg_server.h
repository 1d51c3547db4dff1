// A PostgreSQL server of the tests' own: made with initdb in a temporary
// directory, listening on a Unix socket there and on no TCP port, run as the
// postgres system user when the tests run as root. It never touches the
// machine's own cluster. A guardian process stops it when the process that
// started it ends, however that ends, so that no server is left running.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TempDir;
class PgServer;

// How a server other than the shared one is made.
struct PgServerSetup {
  bool durable = false;
  // Also listens on 127.0.0.1, at a port chosen free.
  bool tcp = false;
  // A streaming standby of this server, made from it with pg_basebackup -R.
  const PgServer* standby_of = nullptr;
  // Laid out as Debian's own cluster is: a superuser named postgres, peer
  // authentication on the socket, scram-sha-256 over TCP, UTF8, and
  // pg_hba.conf outside the data directory, so that a copy of the data
  // does not bring it along.
  bool like_debian = false;
};

class PgServer {
 public:
  // The one server of this test process, started on first use; throws with
  // the reason when it cannot be started.
  static PgServer& shared();

  // A durable server flushes every commit to disk, as a real one does; the
  // tests' does not, for speed.
  explicit PgServer(bool durable = false);
  explicit PgServer(const PgServerSetup& setup);
  // Stops the server and removes its files.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A connection string for a new, empty database of its own.
  std::string fresh_database();
  // The connection string for the database named name.
  std::string conninfo(const std::string& name) const;
  // The server's Unix socket.
  std::string socket_path() const;
  // The directory that holds the socket and the data.
  const std::string& dir() const;
  const std::string& data_directory() const { return data_; }
  // The server's pg_hba.conf.
  const std::string& hba_file() const { return hba_; }
  // Its TCP port on 127.0.0.1 when it has one; the socket's number always.
  int port() const { return port_; }
  // The connection string for the database named name over TCP, without TLS.
  std::string tcp_conninfo(const std::string& name) const;

  // Stops the server, as an administrator would, keeping its data; start()
  // brings it back.
  void stop();
  void start();
  // Freezes every process of the server, as a machine that hangs would,
  // and lets them go on again.
  void pause();
  void resume();
  // Stops the server at once, as a machine that loses its power would.
  void crash();
  // Makes a standby the primary, and waits until it takes changes.
  void promote();

 private:
  // The settings the server starts with, after those initdb wrote.
  void configure(bool tcp);

  std::unique_ptr<TempDir> dir_;
  std::string bin_;
  std::string data_;
  std::string hba_;
  int port_ = 5432;
  int guardian_pipe_ = -1;
  int databases_ = 0;
  bool durable_;
  bool paused_ = false;
};

// Runs sql on the database of conninfo; the first value of its first row, or
// "" when it gives none. Throws with the server's reason when it fails.
std::string run_sql(const std::string& conninfo, const std::string& sql);

// Where PostgreSQL's server programs are; throws when they are not installed.
std::string server_bin_dir();
// In a child about to exec a server program: drops root for the postgres
// system user, which the servers insist on. Does nothing when not root.
void become_server_user();
// Runs a server program as that user, its output added to log; its exit
// status.
int run_as_server_user(const std::vector<std::string>& argv, const std::string& log);
// Gives path to that user when the tests run as root.
void hand_to_server_user(const std::string& path);
// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port();
