#include "pg_bouncer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "pg_server.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

std::string pgbouncer_path() {
  for (const char* path : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer", "/usr/local/bin/pgbouncer"})
    if (access(path, X_OK) == 0) return path;
  throw std::runtime_error("pgbouncer is not installed");
}

// Waits up to seconds for pid to end; whether it did.
bool ended_within(pid_t pid, int seconds) {
  return wait_until([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, seconds);
}

// Waits up to seconds for pid, which need not be a child, to end; whether it did.
bool gone_within(pid_t pid, int seconds) {
  return wait_until(
      [pid] {
        const char state = process_state(pid);
        return state == 0 || state == 'Z';
      },
      seconds);
}

}  // namespace

PgBouncer::PgBouncer(const PgServer& server, int pool_size) : dir_(std::make_unique<TempDir>()) {
  const std::string program = pgbouncer_path();
  hand_to_server_user(dir_->path());
  chmod(dir_->path().c_str(), 0755);
  dir_->write("users.txt", "\"zandorik\" \"\"\n");
  ini_ = dir_->file("pgbouncer.ini");
  socket_dir_ = dir_->path();
  // Between free_port() letting go of a port and pgbouncer binding it, another process can take
  // it. Each of the three attempts therefore asks for a port anew and writes it to the settings
  // before launching.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    dir_->write("pgbouncer.ini", "[databases]\n* = host=" + server.dir() + " port=" + std::to_string(server.port()) +
                                     "\n[pgbouncer]\n"
                                     "listen_addr = 127.0.0.1\n"
                                     "listen_port = " +
                                     std::to_string(port_) + "\nunix_socket_dir = " + dir_->path() +
                                     "\nauth_type = trust\nauth_file = " + dir_->file("users.txt") +
                                     "\npool_mode = transaction\n"
                                     "default_pool_size = " +
                                     std::to_string(pool_size) +
                                     "\nmax_client_conn = 500\n"
                                     "logfile = " +
                                     dir_->file("pgbouncer.log") + "\n");
    if (launch()) return;
  }
  throw std::runtime_error("pgbouncer did not start: " + dir_->read("pgbouncer.log") + dir_->read("out.log"));
}

PgBouncer::PgBouncer(const std::string& ini, const std::string& socket_dir, int port)
    : dir_(std::make_unique<TempDir>()), ini_(ini), socket_dir_(socket_dir), port_(port) {
  hand_to_server_user(dir_->path());
  // The caller's settings fix the port, so there is no second attempt with another one.
  if (!launch()) throw std::runtime_error("pgbouncer did not start: " + dir_->read("out.log"));
}

bool PgBouncer::launch() {
  const std::string program = pgbouncer_path();
  const std::string out = dir_->file("out.log");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setsid();  // an interrupt from the terminal is the guardian's to pass on
    become_server_user();
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execl(program.c_str(), program.c_str(), ini_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The guardian ends pgbouncer once this process has ended, whichever
  // way: the pipe's end here closes with it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  guardian_ = fork();
  if (guardian_ < 0) throw std::runtime_error("fork failed");
  if (guardian_ == 0) {
    setsid();
    close(fds[1]);
    char byte;
    while (read(fds[0], &byte, 1) > 0) {
    }
    // Not this process's child: it is gone once signal 0 finds nothing, or
    // only its zombie, left for whoever adopted it.
    kill(pid_, SIGTERM);
    if (!gone_within(pid_, 5)) kill(pid_, SIGKILL);
    _exit(0);
  }
  close(fds[0]);
  guardian_pipe_ = fds[1];
  // Ready once it answers a ping on its socket.
  const std::string ping = "host=" + socket_dir_ + " port=" + std::to_string(port_) + " dbname=pgbouncer";
  bool died = false;
  const bool answers = wait_until(
      [&] {
        died = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return died || PQping(ping.c_str()) == PQPING_OK;
      },
      10);
  if (answers && !died) return true;
  if (died) pid_ = -1;
  end();
  return false;
}

void PgBouncer::end() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!ended_within(pid_, 5)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
  if (guardian_pipe_ >= 0) close(guardian_pipe_);
  guardian_pipe_ = -1;
  // Another fork may hold a copy of the pipe: the guardian is ended here.
  if (guardian_ > 0) {
    kill(guardian_, SIGKILL);
    waitpid(guardian_, nullptr, 0);
  }
  guardian_ = -1;
}

PgBouncer::~PgBouncer() { end(); }

std::string PgBouncer::conninfo(const std::string& name) const {
  return "host=" + dir_->path() + " port=" + std::to_string(port_) + " user=zandorik dbname=" + name;
}

std::string PgBouncer::log() const { return dir_->read("out.log"); }
