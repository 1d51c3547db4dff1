// A pgbouncer of the tests' own in front of a server of theirs, pooling in
// transaction mode: each transaction of a client may run on another of a few
// server connections, as an agency's pooler would hand them out. It listens
// on a Unix socket in a temporary directory and on 127.0.0.1, runs as the
// postgres system user when the tests run as root, and a guardian process
// stops it when the process that started it ends, however that ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

class PgServer;
class TempDir;

class PgBouncer {
 public:
  // At most pool_size server connections for each database and user.
  // Throws with the reason when pgbouncer is missing or does not start.
  PgBouncer(const PgServer& server, int pool_size);
  // Runs pgbouncer with the settings file ini, which has it listen in
  // socket_dir at port.
  PgBouncer(const std::string& ini, const std::string& socket_dir, int port);
  // Stops it and removes its files.
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // A connection string for the server's database named name, through the
  // pooler's Unix socket.
  std::string conninfo(const std::string& name) const;
  int port() const { return port_; }
  // What pgbouncer said on its standard streams, for a failing test to show.
  std::string log() const;

 private:
  // Starts pgbouncer with ini_ and waits until it answers on socket_dir_
  // at port_; false when it ended first.
  bool launch();
  void end();

  std::unique_ptr<TempDir> dir_;
  std::string ini_;
  std::string socket_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t guardian_ = -1;
  int guardian_pipe_ = -1;
};
