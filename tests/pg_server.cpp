#include "pg_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "temp_dir.h"

namespace {

// Where the server's programs are: pg_config knows, as Debian lays them out.
std::string server_bin() {
  FILE* config = popen("pg_config --bindir 2>/dev/null", "r");
  char line[4096] = "";
  if (config != nullptr) {
    if (std::fgets(line, sizeof line, config) == nullptr) line[0] = '\0';
    pclose(config);
  }
  std::string bin = line;
  while (!bin.empty() && (bin.back() == '\n' || bin.back() == ' ')) bin.pop_back();
  struct stat info;
  if (bin.empty() || stat((bin + "/initdb").c_str(), &info) != 0)
    throw std::runtime_error("PostgreSQL's server programs are not installed (no initdb beside pg_config)");
  return bin;
}

// Drops root for the postgres system user, which the server insists on.
void become_server_user() {
  if (geteuid() != 0) return;
  struct passwd* postgres = getpwnam("postgres");
  if (postgres == nullptr || setgid(postgres->pw_gid) != 0 || setuid(postgres->pw_uid) != 0) _exit(126);
}

// Runs a server program, quietly, and gives its exit status.
int run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    become_server_user();
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_log(const std::string& path) { return TempDir::slurp(path); }

// Sends sig to the server whose data directory is data and to every process
// it started.
void signal_server(const std::string& data, int sig) {
  const pid_t postmaster = static_cast<pid_t>(std::atol(TempDir::slurp(data + "/postmaster.pid").c_str()));
  if (postmaster <= 0) return;
  kill(postmaster, sig);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  while (dirent* entry = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    // The parent is the fourth field, after the name in parentheses.
    const std::string stat = TempDir::slurp(std::string("/proc/") + entry->d_name + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) == 1 && parent == postmaster) kill(pid, sig);
  }
  closedir(processes);
}

}  // namespace

PgServer& PgServer::shared() {
  static PgServer server;
  return server;
}

PgServer::PgServer(bool durable) : dir_(std::make_unique<TempDir>()), bin_(server_bin()), durable_(durable) {
  data_ = dir_->file("data");
  const std::string log = dir_->file("server.log");
  if (geteuid() == 0) {
    struct passwd* postgres = getpwnam("postgres");
    if (postgres == nullptr) throw std::runtime_error("there is no postgres system user to run the server as");
    chown(dir_->path().c_str(), postgres->pw_uid, postgres->pw_gid);
  }
  chmod(dir_->path().c_str(), 0755);
  // SQL_ASCII keeps every byte of a name as the users file does.
  if (run({bin_ + "/initdb", "-D", data_, "-A", "trust", "-U", "zandorik", "-E", "SQL_ASCII", "--locale=C",
           "--no-sync"},
          log) != 0)
    throw std::runtime_error("initdb failed: " + read_log(log));

  // The guardian waits for this process to end, whichever way, and then
  // stops the server: the pipe's end here closes with it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t guardian = fork();
  if (guardian < 0) throw std::runtime_error("fork failed");
  if (guardian == 0) {
    setsid();  // an interrupt from the terminal must not take it first
    close(fds[1]);
    char byte;
    while (read(fds[0], &byte, 1) > 0) {
    }
    // A frozen server takes no signal to stop until it runs again.
    signal_server(data_, SIGCONT);
    run({bin_ + "/pg_ctl", "stop", "-D", data_, "-m", "immediate", "-w"}, "/dev/null");
    _exit(0);
  }
  close(fds[0]);
  guardian_pipe_ = fds[1];
  start();
}

PgServer::~PgServer() {
  if (paused_) resume();
  stop();
  if (guardian_pipe_ >= 0) close(guardian_pipe_);
}

void PgServer::start() {
  const std::string log = dir_->file("server.log");
  std::string options = "-c listen_addresses='' -k " + dir_->path() + " -c max_connections=60";
  if (!durable_) options += " -c fsync=off";
  if (run({bin_ + "/pg_ctl", "start", "-D", data_, "-w", "-l", log, "-o", options}, dir_->file("pg_ctl.log")) != 0)
    throw std::runtime_error("the server did not start: " + read_log(log));
}

void PgServer::stop() { run({bin_ + "/pg_ctl", "stop", "-D", data_, "-m", "fast", "-w"}, dir_->file("pg_ctl.log")); }

void PgServer::pause() {
  signal_server(data_, SIGSTOP);
  paused_ = true;
}

void PgServer::resume() {
  signal_server(data_, SIGCONT);
  paused_ = false;
}

std::string PgServer::socket_path() const { return dir_->file(".s.PGSQL.5432"); }

std::string PgServer::conninfo(const std::string& name) const {
  return "host=" + dir_->path() + " user=zandorik dbname=" + name;
}

std::string PgServer::fresh_database() {
  const std::string name = "accounts" + std::to_string(++databases_);
  run_sql(conninfo("postgres"), "CREATE DATABASE " + name);
  return conninfo(name);
}

std::string run_sql(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot reach the test server: " + why);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  std::string value = ok ? "" : PQresultErrorMessage(result);
  if (ok && PQntuples(result) > 0 && PQnfields(result) > 0) value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("the test server refused " + sql + ": " + value);
  return value;
}
