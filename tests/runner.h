// Runs the real program in a working directory with the given bytes on its
// standard input, and captures everything it writes; and the start and the
// pump of its streams that a Session (session.h) shares.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  long peak_kib = 0;  // the largest resident set, as the kernel counts it
};

struct RunOptions {
  // Runs in the child just before exec, e.g. to lower a resource limit. It
  // must not allocate (no setenv, no getpwnam): other threads of the tests
  // may have held the allocator's lock at the fork, and the child then
  // waits for it for ever. The environment goes in environment.
  std::function<void()> in_child;
  int timeout_seconds = 60;
  // Another copy of the program to run instead of program_path().
  std::string program;
  // A command that runs the program, such as valgrind with its options; the
  // program's path is its last argument.
  std::vector<std::string> wrapper;
  // Arguments after the program's path.
  std::vector<std::string> arguments;
  // The child's environment: the tests' own, without ZANDORIK_DATABASE,
  // with each "NAME=value" set and each bare "NAME" removed.
  std::vector<std::string> environment;
};

// The environment a child gets for those changes (see RunOptions).
std::vector<std::string> child_environment(const std::vector<std::string>& changes);

// A started program: its id and our ends of its standard streams.
struct Child {
  pid_t pid;
  int in, out, err;
};

// Starts the program in dir with its standard streams on pipes. From then on
// this process ignores SIGPIPE, so that a program that stops reading its
// input does not end the test.
Child start_program(const std::string& dir, const RunOptions& options);

// Appends what one read of fd gives to sink; at the end of the stream, or on
// an error, closes fd and sets it to -1.
void read_into(int& fd, std::string& sink);

// Waits at most ms for the child's output, or for room to write the rest of
// input from written on, and takes one step of each that is ready; closes
// the input once it is all written. False once the output has ended.
bool exchange(Child& child, const std::string& input, std::size_t& written, RunResult& result, int ms);

// Writes the rest of input, reads the output to its end, and waits for the
// exit; kills the program when timeout_seconds pass first. Closes every
// stream and sets child.pid to -1.
void finish_program(Child& child, const std::string& input, std::size_t written, int timeout_seconds,
                    RunResult& result);

RunResult run_program(const std::string& dir, const std::string& input, const RunOptions& options = RunOptions());

// The program under test.
const char* program_path();

// Polls done every few milliseconds until it holds; false once seconds have
// passed, which the caller takes for a failure. The deadline is generous, so
// that only a wait that never ends fails on a loaded machine.
bool wait_until(const std::function<bool()>& done, int seconds = 60);
// The same, until deadline. Every poll of the tests goes through this one.
bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

// The state of process pid as /proc/PID/stat gives it: 'R' running, 'S'
// sleeping, 'T' stopped, 'Z' ended and not yet waited for; 0 once it is gone.
char process_state(pid_t pid);

// Whether process pid sleeps waiting for its standard input: in a read of
// descriptor 0, or in a poll (which the program uses on a non-blocking input
// and for the rest of a key press).
bool waits_for_input(pid_t pid);

// err without the lines that say a program waited more than a second for
// another's save of the users file: a wait that load alone brings about, so
// that a test of several programs at once counts only the lines it means.
std::string without_lock_waits(const std::string& err);

// Options that run the program on the accounts database of conninfo, a
// libpq connection string, set as ZANDORIK_DATABASE in the child.
RunOptions with_database(const std::string& conninfo);

class TempDir;
// Options that run the program as the unprivileged user "nobody" when the
// tests run as root, since root may read and write anywhere. A copy of the
// program goes into dir, which is opened to that user, so that it can be run
// wherever the build tree lies.
RunOptions as_unprivileged_user(const TempDir& dir);
