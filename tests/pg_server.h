// A PostgreSQL server of the tests' own: made with initdb in a temporary
// directory, listening on a Unix socket there and on no TCP port, run as the
// postgres system user when the tests run as root. It never touches the
// machine's own cluster. A guardian process stops it when the process that
// started it ends, however that ends, so that no server is left running.
#pragma once

#include <memory>
#include <string>

class TempDir;

class PgServer {
 public:
  // The one server of this test process, started on first use; throws with
  // the reason when it cannot be started.
  static PgServer& shared();

  // A durable server flushes every commit to disk, as a real one does; the
  // tests' does not, for speed.
  explicit PgServer(bool durable = false);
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

  // Stops the server, as an administrator would, keeping its data; start()
  // brings it back.
  void stop();
  void start();
  // Freezes every process of the server, as a machine that hangs would,
  // and lets them go on again.
  void pause();
  void resume();

 private:
  std::unique_ptr<TempDir> dir_;
  std::string bin_;
  std::string data_;
  int guardian_pipe_ = -1;
  int databases_ = 0;
  bool durable_;
  bool paused_ = false;
};

// Runs sql on the database of conninfo; the first value of its first row, or
// "" when it gives none. Throws with the server's reason when it fails.
std::string run_sql(const std::string& conninfo, const std::string& sql);
