#include "pg_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "temp_dir.h"

// Where the server's programs are: pg_config knows, as Debian lays them out.
std::string server_bin_dir() {
  // When pg_config is missing the shell prints nothing to standard output, the line stays empty,
  // and the check for initdb below throws. Otherwise the trailing newline is trimmed:
  // "/opt/pg/bin\n" becomes "/opt/pg/bin".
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

namespace {

// The postgres user's ids, looked up once, before any child needs them: a
// child of a process with threads may not allocate, as getpwnam does.
struct ServerUser {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

const ServerUser& server_user() {
  static const ServerUser user = [] {
    ServerUser ids;
    if (const struct passwd* postgres = getpwnam("postgres")) ids = {true, postgres->pw_uid, postgres->pw_gid};
    return ids;
  }();
  return user;
}

// Looked up as the tests start, while they run one thread.
const bool kServerUserKnown = (server_user(), true);

}  // namespace

void become_server_user() {
  if (geteuid() != 0) return;
  const ServerUser& user = server_user();
  if (!user.found || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
}

int run_as_server_user(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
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
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Changes the owner of path alone, not of what is in it, so it is called before the server's
// programs create their files there.
void hand_to_server_user(const std::string& path) {
  if (geteuid() != 0) return;
  struct passwd* postgres = getpwnam("postgres");
  if (postgres == nullptr) throw std::runtime_error("there is no postgres system user to run the server as");
  if (chown(path.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
    throw std::runtime_error("cannot give " + path + " to the postgres user");
}

// Binding with port 0 makes the kernel choose a free port, which getsockname then reads back. It
// comes in network byte order: 50000 is the bytes C3 50, which a little-endian machine would read
// as 20675 without ntohs. The port is released on return, so callers must be ready to find it
// taken.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  if (port == 0) throw std::runtime_error("no free TCP port on 127.0.0.1");
  return port;
}

namespace {

std::string read_log(const std::string& path) { return TempDir::slurp(path); }

// Sends sig to the server whose data directory is data and to every process
// it started.
void signal_server(const std::string& data, int sig) {
  // The first line of postmaster.pid is the process id, and atol stops at its end. Text that does
  // not begin with a number gives 0, and then nothing is signalled; kill with 0 would reach the
  // tests' own process group.
  const pid_t postmaster = static_cast<pid_t>(std::atol(TempDir::slurp(data + "/postmaster.pid").c_str()));
  if (postmaster <= 0) return;
  // The postmaster comes first: once frozen it cannot start further processes while /proc is being
  // read.
  kill(postmaster, sig);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  while (dirent* entry = readdir(processes)) {
    // Entries that are not processes, such as "self", give 0 and are passed over.
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    // The parent is the fourth field, after the name in parentheses.
    const std::string stat = TempDir::slurp(std::string("/proc/") + entry->d_name + "/stat");
    // A process name may itself hold parentheses, so the last one counts. From "71 (a) b) S 70 1"
    // the rest is " S 70 1"; the state S is skipped and 70 is read as the parent.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) == 1 && parent == postmaster) kill(pid, sig);
  }
  closedir(processes);
}

}  // namespace

// Started on the first call and kept until the program exits, so tests using it share one server
// and should take a database each from fresh_database().
PgServer& PgServer::shared() {
  static PgServer server;
  return server;
}

PgServer::PgServer(bool durable) : PgServer(PgServerSetup{durable}) {}

PgServer::PgServer(const PgServerSetup& setup)
    : dir_(std::make_unique<TempDir>()), bin_(server_bin_dir()), durable_(setup.durable) {
  data_ = dir_->file("data");
  hba_ = data_ + "/pg_hba.conf";
  const std::string log = dir_->file("server.log");
  hand_to_server_user(dir_->path());
  chmod(dir_->path().c_str(), 0755);
  if (setup.standby_of != nullptr) {
    const PgServer& primary = *setup.standby_of;
    if (run_as_server_user({bin_ + "/pg_basebackup", "-D", data_, "-R", "-X", "stream", "-c", "fast", "-h",
                            primary.dir(), "-p", std::to_string(primary.port()), "-U", "zandorik"},
                           log) != 0)
      throw std::runtime_error("pg_basebackup failed: " + read_log(log));
  } else if (setup.like_debian) {
    if (run_as_server_user({bin_ + "/initdb", "-D", data_, "--auth-local=peer", "--auth-host=scram-sha-256", "-E",
                            "UTF8", "--locale=C", "--no-sync"},
                           log) != 0)
      throw std::runtime_error("initdb failed: " + read_log(log));
    const std::string outside = dir_->file("pg_hba.conf");
    if (rename(hba_.c_str(), outside.c_str()) != 0) throw std::runtime_error("cannot move pg_hba.conf");
    hba_ = outside;
  } else {
    // SQL_ASCII keeps every byte of a name as the users file does.
    if (run_as_server_user({bin_ + "/initdb", "-D", data_, "-A", "trust", "-U", "zandorik", "-E", "SQL_ASCII",
                            "--locale=C", "--no-sync"},
                           log) != 0)
      throw std::runtime_error("initdb failed: " + read_log(log));
  }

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
    run_as_server_user({bin_ + "/pg_ctl", "stop", "-D", data_, "-m", "immediate", "-w"}, "/dev/null");
    _exit(0);
  }
  close(fds[0]);
  guardian_pipe_ = fds[1];
  // A port chosen free may be taken by the time the server binds it.
  for (int attempt = 0;; ++attempt) {
    if (setup.tcp) port_ = free_port();
    configure(setup.tcp);
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      if (!setup.tcp || attempt == 2) throw;
    }
  }
}

PgServer::~PgServer() {
  // Frozen processes cannot act on a stop request, so they are woken first. stop() waits for the
  // server to end while its directory still exists, as dir_ is destroyed only after this body.
  if (paused_) resume();
  stop();
  if (guardian_pipe_ >= 0) close(guardian_pipe_);
}

void PgServer::configure(bool tcp) {
  // In the settings file rather than on the command line, so that what an
  // administrator sets with ALTER SYSTEM takes effect as on a real server.
  std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
  conf << "\nlisten_addresses = '" << (tcp ? "127.0.0.1" : "") << "'\n"
       << "port = " << port_ << "\n"
       << "unix_socket_directories = '" << dir_->path() << "'\n"
       << "max_connections = 100\n"
       << "fsync = " << (durable_ ? "on" : "off") << "\n"
       << "hba_file = '" << hba_ << "'\n";
  if (!conf) throw std::runtime_error("cannot write the server's settings");
}

// -w returns once the server is ready or has failed. The server's own output goes to server.log,
// which the exception quotes, and pg_ctl's to pg_ctl.log.
void PgServer::start() {
  const std::string log = dir_->file("server.log");
  if (run_as_server_user({bin_ + "/pg_ctl", "start", "-D", data_, "-w", "-l", log}, dir_->file("pg_ctl.log")) != 0)
    throw std::runtime_error("the server did not start: " + read_log(log));
}

// Immediate mode skips the shutdown checkpoint, so the next start() has to recover from the WAL,
// as after a real crash. Settings and port stay as they were.
void PgServer::crash() {
  run_as_server_user({bin_ + "/pg_ctl", "stop", "-D", data_, "-m", "immediate", "-w"}, dir_->file("pg_ctl.log"));
}

void PgServer::promote() {
  if (run_as_server_user({bin_ + "/pg_ctl", "promote", "-D", data_, "-w"}, dir_->file("pg_ctl.log")) != 0)
    throw std::runtime_error("the standby was not promoted: " + read_log(dir_->file("pg_ctl.log")));
}

// Fast mode disconnects clients and rolls back their transactions. The exit status is ignored:
// pg_ctl also fails when the server is already down, as after crash(), and the destructor calls
// this.
void PgServer::stop() {
  run_as_server_user({bin_ + "/pg_ctl", "stop", "-D", data_, "-m", "fast", "-w"}, dir_->file("pg_ctl.log"));
}

// SIGSTOP cannot be caught, so the server falls silent with its connections still open. paused_
// tells the destructor to wake it.
void PgServer::pause() {
  signal_server(data_, SIGSTOP);
  paused_ = true;
}

void PgServer::resume() {
  signal_server(data_, SIGCONT);
  paused_ = false;
}

// PostgreSQL derives the socket's name from the port, even when it does not listen on TCP: 5433
// gives .s.PGSQL.5433.
std::string PgServer::socket_path() const { return dir_->file(".s.PGSQL." + std::to_string(port_)); }

const std::string& PgServer::dir() const { return dir_->path(); }

std::string PgServer::conninfo(const std::string& name) const {
  // 5432 is libpq's built-in default and is left out; 6000 adds " port=6000".
  const std::string port = port_ == 5432 ? "" : " port=" + std::to_string(port_);
  return "host=" + dir_->path() + port + " user=zandorik dbname=" + name;
}

std::string PgServer::tcp_conninfo(const std::string& name) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=zandorik dbname=" + name + " sslmode=disable";
}

std::string PgServer::fresh_database() {
  // The counter rises before use, so a server's databases are accounts1, accounts2 and so on,
  // without repeats.
  const std::string name = "accounts" + std::to_string(++databases_);
  run_sql(conninfo("postgres"), "CREATE DATABASE " + name);
  return conninfo(name);
}

// Opens a connection for this one call and returns the first column of the first row, or an empty
// string when there are no rows or the value is NULL. A failed connection or statement throws.
std::string run_sql(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied because PQfinish frees the message; the value below is likewise copied before
    // PQclear.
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
