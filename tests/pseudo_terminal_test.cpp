// The program on a real (pseudo) terminal: the pause takes one key straight
// from the terminal, passwords are not echoed, keys typed ahead survive every
// change of mode, and the terminal's mode is left as it was found, however
// the program ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/password.h"
#include "fixtures.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

// How long a wait for the screen may take before it fails: long, so that
// only a wait that never ends fails on a loaded machine.
constexpr int kPatienceMs = 60000;

class Terminal {
 public:
  enum Start {
    kPlain,
    kInterruptIgnored,
    // The program runs in a process group of its own under a parent that
    // waits for it, as under a shell, so that a stop signal really stops it
    // (the kernel drops them for an orphaned group).
    kAsAJob,
    // On one processor only, as on a small machine, so that a long task
    // takes long enough here to show its progress.
    kOnOneProcessor,
  };

  // arguments follow the program's path, as a staff's command has them.
  explicit Terminal(const std::string& dir, Start start = kPlain, const std::vector<std::string>& arguments = {}) {
    // Made before the fork: the child allocates nothing.
    std::vector<char*> argv{const_cast<char*>(program_path())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    struct termios mode {};
    cfmakeraw(&mode);
    mode.c_iflag = ICRNL;
    mode.c_oflag = OPOST | ONLCR;
    mode.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG;
    mode.c_cflag = CS8 | CREAD;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VEOF] = 4;
    pid_ = forkpty(&master_, nullptr, &mode, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      // The runner ignores SIGPIPE in this process once it has run a
      // program over pipes; the program here starts as from a shell.
      signal(SIGPIPE, SIG_DFL);
      if (start == kInterruptIgnored) signal(SIGINT, SIG_IGN);
      if (start == kOnOneProcessor) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      if (start == kAsAJob) {
        pid_t job = fork();
        if (job > 0) {
          int status = 0;
          waitpid(job, &status, 0);
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        signal(SIGTTOU, SIG_IGN);
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        signal(SIGTTOU, SIG_DFL);
      }
      execv(program_path(), argv.data());
      _exit(127);
    }
    tcgetattr(master_, &initial_);
  }
  ~Terminal() {
    pid_t group = tcgetpgrp(master_);
    if (group > 0 && group != pid_) kill(-group, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads the screen until it holds text, from position from on; false after
  // the timeout.
  bool wait_for(const std::string& text, int ms = kPatienceMs, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (screen_.find(text, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Takes onto the screen what the program has shown so far, without waiting.
  void take_shown() {
    pollfd fd{master_, POLLIN, 0};
    char buffer[4096];
    while (poll(&fd, 1, 0) > 0) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits until the terminal's local flags have the given bits as wanted.
  bool wait_for_mode(tcflag_t bits, tcflag_t wanted) {
    return wait_until([&] {
      struct termios now;
      tcgetattr(master_, &now);
      return (now.c_lflag & bits) == wanted;
    });
  }

  // The signal that ended the program, 0 for an exit, or -1 when it still
  // runs after the deadline, as a program that holds the signal off would.
  int end_signal() {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  struct termios mode() const {
    struct termios now;
    tcgetattr(master_, &now);
    return now;
  }
  const struct termios& initial() const { return initial_; }
  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }
  pid_t foreground_group() const { return tcgetpgrp(master_); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  struct termios initial_ {};
  std::string screen_;
};

bool same_mode(const struct termios& a, const struct termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(PseudoTerminal, PauseWaitsForOneKeyAndPasswordIsNotEchoed) {
  TempDir dir;
  dir.write("users.txt", account_line("ann", "s3cr3t"));
  Terminal term(dir.path());
  ASSERT_TRUE(term.wait_for("Enter:"));
  term.type("2\n");
  ASSERT_TRUE(term.wait_for("Enter Email/Username:"));
  term.type("ann\n");
  ASSERT_TRUE(term.wait_for("Enter Password:"));
  ASSERT_TRUE(term.wait_for_mode(ECHO, 0));
  term.type("s3cr3t\n");
  ASSERT_TRUE(term.wait_for("Press any key to continue . . . "));
  EXPECT_EQ(term.screen().find("s3cr3t"), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("Enter Password:\r\n\t\t\r\n"), std::string::npos)
      << "the line break that ends the password is shown";

  // The pause holds the terminal in single-key mode until a key comes.
  ASSERT_TRUE(term.wait_for_mode(ICANON | ECHO, 0));
  ASSERT_TRUE(wait_until([&] { return waits_for_input(term.pid()); })) << "the pause never read the terminal";
  term.take_shown();
  EXPECT_EQ(term.screen().find("Book Package - 1"), std::string::npos) << "the pause did not wait";
  term.type("x");
  ASSERT_TRUE(term.wait_for("Book Package - 1"));
  const std::string prompt = "Press any key to continue . . . ";
  std::size_t after = term.screen().find(prompt) + prompt.size();
  EXPECT_EQ(term.screen().substr(after, 5), "\r\n\x1b[H") << "the key is not echoed, a line break is";
  ASSERT_TRUE(term.wait_for_mode(ICANON | ECHO, ICANON | ECHO));
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));

  term.type("8\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
  EXPECT_NE(term.screen().find("\x1b[H\x1b[2J\x1b[3J"), std::string::npos) << "a terminal is cleared with ANSI";
}

// Registers ann and logs her in, up to the pause after the login, with the
// terminal in single-key mode. Each password is typed once echo is off.
bool register_and_log_in(Terminal& term) {
  if (!term.wait_for("Enter:")) return false;
  term.type("1\nann\n");
  if (!term.wait_for("Enter password") || !term.wait_for_mode(ECHO, 0)) return false;
  term.type("pw\n2\nann\n");
  if (!term.wait_for("Enter Password:") || !term.wait_for_mode(ECHO, 0)) return false;
  term.type("pw\n");
  return term.wait_for("Press any key") && term.wait_for_mode(ICANON, 0);
}

TEST(PseudoTerminal, InterruptDuringThePauseRestoresTheMode) {
  TempDir dir;
  Terminal term(dir.path());
  ASSERT_TRUE(register_and_log_in(term));
  kill(term.pid(), SIGINT);
  EXPECT_EQ(term.wait_exit(), -1);
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
}

TEST(PseudoTerminal, AnIgnoredInterruptStaysIgnoredDuringThePause) {
  TempDir dir;
  Terminal term(dir.path(), Terminal::kInterruptIgnored);
  ASSERT_TRUE(register_and_log_in(term));
  kill(term.pid(), SIGINT);
  term.type("x");
  ASSERT_TRUE(term.wait_for("Book Package - 1"));
  term.type("8\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
}

// Waits until the process is stopped, as /proc tells.
bool is_stopped(pid_t pid) {
  return wait_until([pid] { return process_state(pid) == 'T'; });
}

TEST(PseudoTerminal, SuspendDuringThePauseGivesTheTerminalBackAndResumeTakesItAgain) {
  TempDir dir;
  Terminal term(dir.path(), Terminal::kAsAJob);
  ASSERT_TRUE(register_and_log_in(term));
  pid_t job = term.foreground_group();
  ASSERT_GT(job, 0);
  ASSERT_NE(job, term.pid());
  kill(-job, SIGTSTP);
  EXPECT_TRUE(term.wait_for_mode(ICANON | ECHO, ICANON | ECHO)) << "stopped, the terminal is as it was";
  EXPECT_TRUE(is_stopped(job));
  kill(-job, SIGCONT);
  EXPECT_TRUE(term.wait_for_mode(ICANON | ECHO, 0)) << "resumed, the pause takes single keys again";
  term.type("x");
  ASSERT_TRUE(term.wait_for("Book Package - 1"));
  term.type("8\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
}

// A key press is all it sends: an arrow's escape sequence, or a character
// of several bytes, is one key, and nothing of it is left for the menu.
TEST(PseudoTerminal, ThePauseTakesAWholeKeyPress) {
  TempDir dir;
  Terminal term(dir.path());
  ASSERT_TRUE(register_and_log_in(term));
  const std::string keys[] = {"\x1b[A", "\xc3\xa9", "\xe2\x82\xac", "\x1bOP", "\x1b[1;5C", "x"};
  for (const std::string& key : keys) {
    ASSERT_TRUE(term.wait_for_mode(ICANON, 0));
    std::size_t from = term.screen().size();
    term.type(key);
    ASSERT_TRUE(term.wait_for("Exit - 8", kPatienceMs, from)) << key.size() << " bytes";
    ASSERT_TRUE(term.wait_for_mode(ICANON, ICANON));
    // Check Ticket, which pauses again.
    term.type("2\n");
    ASSERT_TRUE(term.wait_for("You do not have a ticket booked yet", kPatienceMs, from)) << key.size() << " bytes";
    ASSERT_TRUE(term.wait_for("Press any key", kPatienceMs, from));
  }
  ASSERT_TRUE(term.wait_for_mode(ICANON, 0));
  term.type("x");
  ASSERT_TRUE(term.wait_for_mode(ICANON, ICANON));
  term.type("8\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_EQ(term.screen().find("Not a valid input at this stage"), std::string::npos) << term.screen();
}

// Signals that end the program, sent while it hides what is typed, leave
// the terminal echoing again.
TEST(PseudoTerminal, ASignalAtThePasswordPromptRestoresTheMode) {
  for (int sig : {SIGALRM, SIGUSR1, SIGTERM, SIGPIPE, SIGXCPU, SIGRTMIN + 3}) {
    TempDir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.wait_for("Enter:"));
    term.type("2\nann\n");
    ASSERT_TRUE(term.wait_for("Enter Password:"));
    ASSERT_TRUE(term.wait_for_mode(ECHO, 0)) << strsignal(sig);
    kill(term.pid(), sig);
    EXPECT_EQ(term.wait_exit(), -1) << strsignal(sig) << ": the signal still ends the program";
    EXPECT_TRUE(same_mode(term.mode(), term.initial())) << strsignal(sig);
  }
}

// The end of input while echo is off ends the program as anywhere else, and
// the terminal echoes again afterwards.
TEST(PseudoTerminal, EndOfInputAtThePasswordPromptLeavesEchoOn) {
  TempDir dir;
  Terminal term(dir.path());
  ASSERT_TRUE(term.wait_for("Enter:"));
  term.type("2\nann\n");
  ASSERT_TRUE(term.wait_for("Enter Password:"));
  ASSERT_TRUE(term.wait_for_mode(ECHO, 0));
  term.type("\x04");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_EQ(term.mode().c_lflag & ECHO, tcflag_t{ECHO});
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
}

// Keys typed ahead of the prompts, as a paste or a fast typist sends them,
// are all still there when echo goes off for the password: a mode change
// that flushed the input would leave the program waiting for it.
TEST(PseudoTerminal, ARegistrationTypedAheadInOneGoLosesNoLine) {
  TempDir dir;
  Terminal term(dir.path());
  ASSERT_TRUE(term.wait_for("Enter:"));
  term.type("1\nann\npw\n");
  std::size_t after_prompt = term.screen().size();
  ASSERT_TRUE(term.wait_for("Enter password", kPatienceMs, after_prompt));
  ASSERT_TRUE(term.wait_for("Enter:", kPatienceMs, term.screen().find("Enter password", after_prompt))) << term.screen();
  term.type("4\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_TRUE(same_mode(term.mode(), term.initial()));
  const std::string saved = dir.read("users.txt");
  ASSERT_EQ(saved.rfind("ann ", 0), 0u) << saved;
  EXPECT_TRUE(password_matches("pw", saved.substr(4, saved.find(' ', 4) - 4))) << saved;
}

TEST(PseudoTerminal, ClearPasswordsOfAnOlderFileShowTheirProgress) {
  TempDir dir;
  std::string file;
  for (int i = 0; i < 24; ++i) file += "u" + std::to_string(i) + " clear" + std::to_string(i) + " N/A 0.000000 0\n";
  dir.write("users.txt", file);
  Terminal term(dir.path(), Terminal::kOnOneProcessor);
  ASSERT_TRUE(term.wait_for("Enter:"));
  term.type("4\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
  const std::string& screen = term.screen();
  std::size_t shown = screen.find("zandorik: hashing the clear passwords of an older users file: ");
  ASSERT_NE(shown, std::string::npos) << screen;
  EXPECT_NE(screen.find(" / 24, ", shown), std::string::npos) << screen;
  EXPECT_NE(screen.find(" a second", shown), std::string::npos) << screen;
  // Cleared before the menu is drawn.
  EXPECT_LT(screen.rfind("\r\x1b[K"), screen.find("Add User - 1"));
  EXPECT_EQ(dir.read("users.txt").find("clear"), std::string::npos);
}

// Types a registration of name, each password once echo is off.
bool register_name(Terminal& term, const std::string& name) {
  if (!term.wait_for("Enter:")) return false;
  term.type("1\n" + name + "\n");
  if (!term.wait_for("Enter password") || !term.wait_for_mode(ECHO, 0)) return false;
  term.type("pw\n");
  return true;
}

const char kWaiting[] = "zandorik: waiting for another terminal to finish saving users.txt";

// A program stuck behind another terminal's save says so once, and can still
// be ended at once: the terminal is as it was, and nothing is saved.
TEST(PseudoTerminal, ASignalEndsAProgramWaitingForTheLock) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string users = "ann " + kDummyToken + " N/A 0.000000 0\n";
    dir.write("users.txt", users);
    HeldLock other(dir.file("users.txt.lock"));
    ASSERT_TRUE(other.held());
    Terminal term(dir.path());
    ASSERT_TRUE(register_name(term, "bob")) << strsignal(sig);
    ASSERT_TRUE(term.wait_for(kWaiting)) << strsignal(sig);
    // Waiting in the kernel, it has said all it says before the wait.
    ASSERT_TRUE(wait_until([&] { return lock_waited_for(dir.file("users.txt.lock")); })) << strsignal(sig);
    term.take_shown();
    EXPECT_EQ(term.screen().find(kWaiting, term.screen().find(kWaiting) + 1), std::string::npos) << "said once";
    kill(term.pid(), sig);
    EXPECT_EQ(term.end_signal(), sig) << strsignal(sig) << ": the signal ends the waiting program";
    EXPECT_TRUE(same_mode(term.mode(), term.initial())) << strsignal(sig);
    EXPECT_EQ(dir.read("users.txt"), users) << strsignal(sig);
  }
}

// A stop from the keyboard in the middle of a save takes effect once the
// save is done and the lock let go, so no other terminal waits behind it.
TEST(PseudoTerminal, AStopDuringASaveWaitsUntilTheLockIsLetGo) {
  TempDir dir;
  // Large enough that a save lasts long enough to be caught.
  dir.write("users.txt", users_file_of(300000));
  Terminal term(dir.path(), Terminal::kAsAJob);
  ASSERT_TRUE(register_name(term, "last"));
  pid_t job = term.foreground_group();
  ASSERT_GT(job, 0);
  bool saving = false;
  // Watched finely, and long: a loaded machine may be slow to begin it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!saving && std::chrono::steady_clock::now() < deadline) {
    DIR* d = opendir(dir.path().c_str());
    while (dirent* e = readdir(d)) saving = saving || std::strncmp(e->d_name, ".users.txt.zandorik-tmp-", 24) == 0;
    closedir(d);
  }
  ASSERT_TRUE(saving) << "no save was seen";
  kill(-job, SIGTSTP);
  ASSERT_TRUE(is_stopped(job));
  EXPECT_FALSE(lock_held(dir.file("users.txt.lock"))) << "stopped holding the lock";
  const std::string saved = dir.read("users.txt");
  EXPECT_EQ(saved.substr(saved.rfind('\n', saved.size() - 2) + 1, 15), "last $argon2id$") << "the save was finished";
  kill(-job, SIGCONT);
  term.type("4\n\n");
  EXPECT_EQ(term.wait_exit(), 0);
}

// On a terminal the name asked for again is typed as any line is, shown as
// it is typed; then the account is removed.
TEST(PseudoTerminal, TheRemovalOfAnAccountAsksForTheNameOnTheTerminal) {
  TempDir dir;
  dir.write("users.txt", account_line("ann", "pw") + account_line("bob", "b"));
  Terminal term(dir.path(), Terminal::kPlain, {"--remove-account", "ann"});
  ASSERT_TRUE(term.wait_for("Type the name again to remove it: "));
  ASSERT_TRUE(wait_until([&] { return waits_for_input(term.pid()); }));
  EXPECT_TRUE(same_mode(term.mode(), term.initial())) << "echoed, as any line";
  term.type("ann\n");
  ASSERT_TRUE(term.wait_for("The account of ann is removed, with no booking\r\n"));
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_NE(term.screen().find("Type the name again to remove it: ann\r\nThe account"), std::string::npos)
      << term.screen();
  EXPECT_EQ(dir.read("users.txt"), account_line("bob", "b"));
}

}  // namespace
