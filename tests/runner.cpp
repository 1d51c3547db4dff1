#include "runner.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

const char* program_path() { return ZANDORIK_BINARY; }

bool wait_until(const std::function<bool()>& done, int seconds) {
  return wait_until(done, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

char process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // The command's name, in parentheses, may hold blanks and parentheses.
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool waits_for_input(pid_t pid) {
  if (process_state(pid) != 'S') return false;
  // The system call it sleeps in, and its arguments in hex.
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(file >> number >> first)) return false;
  if (number == SYS_read) return first == "0x0";
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

std::string without_lock_waits(const std::string& err) {
  static const std::string kWaiting = "zandorik: waiting for another terminal to finish saving ";
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (line.rfind(kWaiting, 0) != 0 || line.back() != '\n') kept += line;
    at = end;
  }
  return kept;
}

RunOptions with_database(const std::string& conninfo) {
  RunOptions options;
  options.environment.push_back("ZANDORIK_DATABASE=" + conninfo);
  return options;
}

RunOptions as_unprivileged_user(const TempDir& dir) {
  dir.write("zandorik", TempDir::slurp(program_path()));
  chmod(dir.file("zandorik").c_str(), 0755);
  chmod(dir.path().c_str(), 0755);
  RunOptions options;
  options.program = dir.file("zandorik");
  if (geteuid() != 0) return options;
  // Looked up here: the child may not allocate.
  const struct passwd* nobody = getpwnam("nobody");
  const bool found = nobody != nullptr;
  const uid_t uid = found ? nobody->pw_uid : 0;
  const gid_t gid = found ? nobody->pw_gid : 0;
  options.in_child = [found, uid, gid] {
    if (!found || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
  };
  return options;
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> names;
  for (const std::string& change : changes) names.push_back(name_of(change));
  // The users file unless a test asks for a database, whatever the
  // environment the tests were started in.
  names.push_back("ZANDORIK_DATABASE");
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (std::find(names.begin(), names.end(), name_of(text)) == names.end()) entries.push_back(text);
  }
  for (const std::string& change : changes)
    if (change.find('=') != std::string::npos) entries.push_back(change);
  return entries;
}

Child start_program(const std::string& dir, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: after it, only
  // calls that take no lock another thread could have held.
  const char* program = options.program.empty() ? program_path() : options.program.c_str();
  std::vector<char*> argv;
  for (const std::string& word : options.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(program));
  for (const std::string& word : options.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    if (options.in_child) options.in_child();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program that stops reading must not make the test die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return Child{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

void read_into(int& fd, std::string& sink) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    close(fd);
    fd = -1;
  }
}

namespace {

void close_input(Child& child) {
  if (child.in >= 0) close(child.in);
  child.in = -1;
}

}  // namespace

bool exchange(Child& child, const std::string& input, std::size_t& written, RunResult& result, int ms) {
  pollfd fds[3];
  int n = 0;
  int out_at = -1, err_at = -1, in_at = -1;
  if (child.out >= 0) {
    fds[n] = {child.out, POLLIN, 0};
    out_at = n++;
  }
  if (child.err >= 0) {
    fds[n] = {child.err, POLLIN, 0};
    err_at = n++;
  }
  if (child.in >= 0 && written < input.size()) {
    fds[n] = {child.in, POLLOUT, 0};
    in_at = n++;
  }
  if (n == 0) return false;
  if (poll(fds, static_cast<nfds_t>(n), ms) < 0) return errno == EINTR;
  // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read is
  // what notices the end. After a timeout every revents is 0 and nothing is read.
  if (out_at >= 0 && fds[out_at].revents != 0) read_into(child.out, result.out);
  if (err_at >= 0 && fds[err_at].revents != 0) read_into(child.err, result.err);
  if (in_at >= 0 && fds[in_at].revents != 0) {
    ssize_t put = write(child.in, input.data() + written, input.size() - written);
    if (put > 0) written += static_cast<std::size_t>(put);
    // A failure such as EPIPE drops the rest of the input, but the output is still read.
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_input(child);
  }
  return child.out >= 0 || child.err >= 0;
}

void finish_program(Child& child, const std::string& input, std::size_t written, int timeout_seconds,
                    RunResult& result) {
  if (written == input.size()) close_input(child);
  // POLLOUT promises some room, not room for all the rest. A blocking write could hang here while
  // the program itself waits for its full output pipe to be drained.
  if (child.in >= 0) fcntl(child.in, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (child.out >= 0 || child.err >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(child.pid, SIGKILL);
      break;
    }
    if (!exchange(child, input, written, result, static_cast<int>(left.count()))) break;
  }
  close_input(child);
  for (int* fd : {&child.out, &child.err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  result.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

RunResult run_program(const std::string& dir, const std::string& input, const RunOptions& options) {
  Child child = start_program(dir, options);
  RunResult result;
  finish_program(child, input, 0, options.timeout_seconds, result);
  return result;
}
