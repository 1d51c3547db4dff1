// How the program's costs grow with the number of accounts, each against the
// floor for the same file: reading its bytes in one go, or writing them with
// one write and a flush to disk. Run with `make bench`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password.h"
#include "fixtures.h"
#include "pg_server.h"
#include "runner.h"
#include "session.h"
#include "stores/database/database_store.h"
#include "stores/users_file/file_store.h"
#include "stores/users_file/users_file.h"
#include "temp_dir.h"
#include "tours/catalogue.h"
#include "transcript.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kSizes[] = {1000, 10000, 100000, 1000000};
// Where the accounts are named like "user0000001", 11 bytes, as a second row.
const int kShortNamesFrom = 2000000;
// Where the users file and the database are set side by side.
const int kStoreSizes[] = {1000, 1000000};
// The last account's password, the one account with a real token, so that
// a login can be timed.
const char kLastPassword[] = "pw";

// Seconds per operation, by measure and by number of accounts.
std::map<std::string, std::map<int, double>> seconds;
std::map<int, long> peak_kib;
std::map<int, std::size_t> file_bytes;

// The number of accounts of a benchmark argument: n itself, or n less
// kShortNamesFrom for the same file with short names.
int accounts_of(int n) { return n >= kShortNamesFrom ? n - kShortNamesFrom : n; }

std::string last_name(int n) {
  if (n < kShortNamesFrom) return email_of(n - 1);
  char name[32];
  std::snprintf(name, sizeof name, "user%07d", accounts_of(n) - 1);
  return name;
}

// A real token for kLastPassword, made once: each takes a tenth of a second.
const std::string& last_token() {
  static const std::string token = hash_password(kLastPassword);
  return token;
}

// One directory per size, holding its users file, made once. Names are like
// e-mail addresses, or like "user0000001" from kShortNamesFrom on.
const TempDir& dir_for(int n) {
  static std::map<int, TempDir> dirs;
  auto it = dirs.find(n);
  if (it == dirs.end()) {
    it = dirs.try_emplace(n).first;
    const int accounts = accounts_of(n);
    std::string file = n >= kShortNamesFrom ? users_file_of(accounts - 1) : email_users_file_of(accounts - 1);
    file += last_name(n) + " " + last_token() + " N/A 0.000000 0\n";
    file_bytes[n] = file.size();
    it->second.write("users.txt", file);
  }
  return it->second;
}

std::unique_ptr<ClientList> load(const std::string& path) {
  auto list = std::make_unique<ClientList>();
  std::string why;
  if (!read_users_file(path, *list, why, false)) std::abort();
  return list;
}

void record(const char* measure, int n, benchmark::State& state, double total) {
  seconds[measure][n] = total / static_cast<double>(state.iterations());
  state.counters["per_account_ns"] = 1e9 * seconds[measure][n] / accounts_of(n);
}

void BM_ReadFloor(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string path = dir_for(n).file("users.txt");
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    // Fresh pages every time, as a starting program has: malloc would hand
    // small sizes back from its own cache and make the floor unevenly low.
    void* bytes = mmap(nullptr, file_bytes[n], PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ssize_t got = read(fd, bytes, file_bytes[n]);
    close(fd);
    munmap(bytes, file_bytes[n]);
    benchmark::DoNotOptimize(got);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  record("read floor", n, state, total);
}

void BM_Load(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string path = dir_for(n).file("users.txt");
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::unique_ptr<ClientList> list = load(path);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  record("load", n, state, total);
}

void BM_WriteFloor(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const TempDir& dir = dir_for(n);
  std::string bytes = dir.read("users.txt");
  std::string path = dir.file("floor.txt");
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ssize_t put = write(fd, bytes.data(), bytes.size());
    fsync(fd);
    close(fd);
    benchmark::DoNotOptimize(put);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  record("write floor", n, state, total);
}

// Times body on the loaded list of the benchmark's number of accounts.
template <class Body>
void time_on_list(benchmark::State& state, const char* measure, Body body) {
  int n = static_cast<int>(state.range(0));
  std::unique_ptr<ClientList> list = load(dir_for(n).file("users.txt"));
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    body(*list);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  record(measure, n, state, total);
}

void BM_Save(benchmark::State& state) {
  const std::string path = dir_for(static_cast<int>(state.range(0))).file("saved.txt");
  time_on_list(state, "save", [&](const ClientList& list) {
    std::string why;
    if (!write_users_file(path, list.head, why)) std::abort();
  });
}

// The look-up behind every logged-in command, for the account at the end.
void BM_FindCurrentClient(benchmark::State& state) {
  const std::string last = last_name(static_cast<int>(state.range(0)));
  time_on_list(state, "find client", [&](const ClientList& list) { benchmark::DoNotOptimize(list.find(last)); });
}

// A registration's duplicate check: a name that no account holds.
void BM_DuplicateCheck(benchmark::State& state) {
  const std::string fresh = "newcomer";
  time_on_list(state, "duplicate check", [&](const ClientList& list) { benchmark::DoNotOptimize(list.find(fresh)); });
}

// Runs the program from a process forked while the benchmark was still
// small: a child holds its parent's resident memory until it execs, and the
// kernel counts that in the child's peak, which would hide the program's own.
class Launcher {
 public:
  struct Result {
    int ok = 0;
    double seconds = 0;
    long peak_kib = 0;
  };

  void start() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      close(fds[0]);
      serve(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
  }

  // Runs the program in dir with input as its standard input; database, when
  // not empty, is its ZANDORIK_DATABASE.
  Result run(const std::string& dir, const std::string& input, const std::string& database = "",
             const std::string& binary = ZANDORIK_BINARY) {
    std::string request = dir + '\0' + input + '\0' + database + '\0' + binary + '\0';
    uint32_t size = static_cast<uint32_t>(request.size());
    if (write(fd_, &size, sizeof size) != sizeof size ||
        write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      std::abort();
    Result result;
    if (read(fd_, &result, sizeof result) != sizeof result) std::abort();
    return result;
  }

 private:
  static void serve(int fd) {
    for (;;) {
      uint32_t size = 0;
      if (read(fd, &size, sizeof size) != sizeof size) return;
      std::string request(size, '\0');
      if (read(fd, request.data(), size) != static_cast<ssize_t>(size)) return;
      std::string dir(request.c_str());
      std::string input(request.c_str() + dir.size() + 1);
      std::string database(request.c_str() + dir.size() + input.size() + 2);
      std::string binary(request.c_str() + dir.size() + input.size() + database.size() + 3);
      Result result;
      auto start = Clock::now();
      pid_t pid = fork();
      if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (database.empty()) {
          unsetenv("ZANDORIK_DATABASE");
        } else {
          setenv("ZANDORIK_DATABASE", database.c_str(), 1);
        }
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      struct rusage usage {};
      wait4(pid, &status, 0, &usage);
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      result.peak_kib = usage.ru_maxrss;
      if (write(fd, &result, sizeof result) != sizeof result) return;
    }
  }

  int fd_ = -1;
};

Launcher launcher;

// Another build of the program to set beside this one, from
// ZANDORIK_BENCH_BASELINE; empty when none is given.
std::string baseline_binary() {
  const char* path = std::getenv("ZANDORIK_BENCH_BASELINE");
  return path == nullptr ? "" : path;
}

// The whole program: start, load, the first menu, Exit. Peak memory is the
// program's largest resident set.
void time_start_up(benchmark::State& state, const std::string& binary, const char* measure,
                   std::map<int, long>& peaks) {
  int n = static_cast<int>(state.range(0));
  const TempDir& dir = dir_for(n);
  dir.write("exit.txt", "4\n\n");
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    Launcher::Result run = launcher.run(dir.path(), dir.file("exit.txt"), "", binary);
    if (!run.ok) state.SkipWithError("the program failed");
    total += run.seconds;
    peak = std::max(peak, run.peak_kib);
  }
  peaks[n] = peak;
  record(measure, n, state, total);
}

std::map<int, long> baseline_peak_kib;

void BM_Program(benchmark::State& state) { time_start_up(state, ZANDORIK_BINARY, "program", peak_kib); }
void BM_BaselineProgram(benchmark::State& state) {
  if (baseline_binary().empty()) return state.SkipWithError("no ZANDORIK_BENCH_BASELINE");
  time_start_up(state, baseline_binary(), "program, baseline", baseline_peak_kib);
}

// The peak of a session: log in, book, let another program register, look
// the booking up (which takes in that registration), and cancel. The file is
// copied fresh for each round so that every round starts alike.
std::map<int, long> session_peak_kib, baseline_session_peak_kib;

long session_peak(int n, const std::string& binary) {
  const TempDir& dir = dir_for(n);
  TempDir work;
  work.write("users.txt", dir.read("users.txt"));
  RunOptions options;
  options.program = binary;
  options.timeout_seconds = 120;
  Session program(work.path(), options);
  program.type(transcript::login_keys(last_name(n), kLastPassword) + "\n1\nEE\n1\n3\n\n\n");
  if (!program.wait_for("Bookings Done!!") || !program.wait_for(transcript::kClientMenu)) std::abort();
  RunResult other = run_program(work.path(), transcript::register_keys("newcomer@example.org", "pw") + "\n4\n\n");
  if (other.exit_status != 0) std::abort();
  program.type("2\n\n");
  if (!program.wait_for("You have booked 3 tickets")) std::abort();
  program.type("4\n\n");
  if (!program.wait_for("will soon be made")) std::abort();
  const long peak = high_water_kib(program.pid());
  program.type("8\n\n");
  if (program.finish().exit_status != 0) std::abort();
  return peak;
}

void time_session(benchmark::State& state, const std::string& binary, std::map<int, long>& peaks) {
  int n = static_cast<int>(state.range(0));
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, session_peak(n, binary));
  peaks[n] = peak;
}

void BM_SessionPeak(benchmark::State& state) { time_session(state, ZANDORIK_BINARY, session_peak_kib); }
void BM_BaselineSessionPeak(benchmark::State& state) {
  if (baseline_binary().empty()) return state.SkipWithError("no ZANDORIK_BENCH_BASELINE");
  time_session(state, baseline_binary(), baseline_session_peak_kib);
}

// A booking by the last account, saved whole, with the file read again first
// when another program changed it just before. The booking is cancelled
// between rounds, untimed, so that every round books.
void time_booking(benchmark::State& state, const char* measure, bool changed_by_another) {
  int n = static_cast<int>(state.range(0));
  const TempDir& dir = dir_for(n);
  const std::string path = dir.file("booked.txt");
  dir.write("booked.txt", dir.read("users.txt"));
  const std::string last = last_name(n);
  FileStore store(path);
  std::string why;
  store.InitializeListing(why);
  FileStore other(path);
  other.InitializeListing(why);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    userprofile cleared;
    store.cancel(last, tour_codes(), cleared);
    if (changed_by_another) other.rewrite();
    state.ResumeTiming();
    auto start = Clock::now();
    if (store.book(last, "EE", 12000, 3) != Change::kDone) state.SkipWithError("the booking failed");
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  record(measure, n, state, total);
}

void BM_Booking(benchmark::State& state) { time_booking(state, "booking", false); }
void BM_BookingAfterAnotherSaved(benchmark::State& state) {
  time_booking(state, "booking after another program saved", true);
}

// The database side. Its server flushes every commit to disk, as an agency's
// would; it is started on first use and stopped when the benchmark ends.
PgServer& server() {
  static PgServer durable(true);
  return durable;
}

// Runs `zandorik --import users.txt` in dir on database, its output thrown
// away; the seconds it took.
double import_into(const std::string& dir, const std::string& database) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("ZANDORIK_DATABASE", database.c_str(), 1);
    execl(ZANDORIK_BINARY, ZANDORIK_BINARY, "--import", "users.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::map<int, std::string> databases;

// A database holding the accounts of the users file of n, imported once.
const std::string& database_for(int n) {
  auto it = databases.find(n);
  if (it != databases.end()) return it->second;
  std::string database = server().fresh_database();
  seconds["import"][n] = import_into(dir_for(n).path(), database);
  return databases[n] = database;
}

// Moving an agency's accounts in: once, as it is done once.
void BM_DatabaseImport(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    databases[n] = server().fresh_database();
    total += import_into(dir_for(n).path(), databases[n]);
  }
  record("import", n, state, total);
}

// Start-up to exit, and a login by the last account, on either store.
void time_program(benchmark::State& state, const char* measure, bool database, bool login) {
  int n = static_cast<int>(state.range(0));
  const TempDir& dir = dir_for(n);
  const std::string conninfo = database ? database_for(n) : "";
  std::string input = login ? "2\n" + last_name(n) + "\n" + kLastPassword + "\n8\n\n" : "4\n\n";
  const std::string keys = login ? "login.txt" : "exit.txt";
  dir.write(keys, input);
  double total = 0;
  for (auto _ : state) {
    Launcher::Result run = launcher.run(dir.path(), dir.file(keys), conninfo);
    if (!run.ok) state.SkipWithError("the program failed");
    total += run.seconds;
  }
  record(measure, n, state, total);
}

void BM_FileLogin(benchmark::State& state) { time_program(state, "login, file", false, true); }
void BM_DatabaseStartUp(benchmark::State& state) { time_program(state, "program, database", true, false); }
void BM_DatabaseLogin(benchmark::State& state) { time_program(state, "login, database", true, true); }

// Times body on a database holding the accounts of the benchmark's number,
// after the untimed prepare of each round.
template <class Prepare, class Body>
void time_on_database(benchmark::State& state, const char* measure, Prepare prepare, Body body) {
  int n = static_cast<int>(state.range(0));
  DatabaseStore store(database_for(n));
  if (!store.open()) std::abort();
  const std::string last = last_name(n);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare(store, last);
    state.ResumeTiming();
    auto start = Clock::now();
    if (!body(store, last)) state.SkipWithError(measure);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  record(measure, n, state, total);
}

// A booking by the last account, cancelled between rounds, as the users
// file's is timed above.
void BM_DatabaseBooking(benchmark::State& state) {
  time_on_database(
      state, "booking, database",
      [](DatabaseStore& store, const std::string& last) {
        userprofile cleared;
        store.cancel(last, tour_codes(), cleared);
      },
      [](DatabaseStore& store, const std::string& last) { return store.book(last, "EE", 12000, 3) == Change::kDone; });
}

// The look-up behind every logged-in command.
void BM_DatabaseFind(benchmark::State& state) {
  time_on_database(
      state, "find client, database", [](DatabaseStore&, const std::string&) {},
      [](DatabaseStore& store, const std::string& last) {
        userprofile account;
        return store.find(last, account) == Found::kYes;
      });
}

// Throughput: programs, each logged in as an account of its own, book and
// cancel over and over through the dialogue, one answer at a time, for a
// fixed stretch. A change's wait runs from its last answer to the program's
// word that it is done.
const int kThroughputSizes[] = {1000, 10000, 100000};
const int kPrograms[] = {1, 8, 32};
const double kThroughputSeconds = 4;

struct Throughput {
  double per_second = 0;
  double median_ms = 0;
  double p99_ms = 0;
};
// By store ("users file", "database"), size and number of programs.
std::map<std::string, std::map<int, std::map<int, Throughput>>> throughput;

std::string agent_name(int k) { return "agent" + std::to_string(k) + "@bench.example.org"; }

// A users file of n accounts, the last kPrograms' largest of them the
// agents that log in, made once per size.
const TempDir& throughput_dir(int n) {
  static std::map<int, TempDir> dirs;
  auto it = dirs.find(n);
  if (it == dirs.end()) {
    it = dirs.try_emplace(n).first;
    std::string file = email_users_file_of(n - 32);
    for (int k = 0; k < 32; ++k) file += agent_name(k) + " " + last_token() + " N/A 0.000000 0\n";
    it->second.write("users.txt", file);
  }
  return it->second;
}

// One program's part: log in, then book and cancel until the deadline,
// the wait of each change that ends within the stretch from start in waits:
// changes ended in a stretch, over its length, are the rate while it lasts.
void drive(const std::string& dir, const RunOptions& options, int k, Clock::time_point start,
           Clock::time_point deadline, std::vector<double>& waits, bool& ok) {
  Session program(dir, options);
  program.type(transcript::login_keys(agent_name(k), kLastPassword) + "\n");
  ok = program.wait_for(transcript::kClientMenu);
  auto timed = [&](const std::string& keys, const std::string& done) {
    auto asked = Clock::now();
    program.type(keys);
    if (!program.wait_for(done)) return false;
    const auto told = Clock::now();
    if (told >= start && told <= deadline) waits.push_back(std::chrono::duration<double>(told - asked).count());
    return true;
  };
  while (ok && Clock::now() < deadline) {
    program.type("1\n");
    ok = program.wait_for("Enter place code") && (program.type("EE\n"), program.wait_for("[2] - No\n")) &&
         (program.type("1\n"), program.wait_for("tickets you want to book?\n")) && timed("3\n", "Bookings Done!!\n") &&
         (program.type("\n\n"), program.wait_for(transcript::kClientMenu)) &&
         timed("4\n", "successfully cancelled\n") && (program.type("\n"), program.wait_for(transcript::kClientMenu));
  }
  program.type("8\n\n");
  const RunResult ended = program.finish();
  ok = ended.exit_status == 0 && ok;
  // What the program said is the first thing to read when it failed.
  if (!ok) std::fprintf(stderr, "scale_bench: program %d said: %s\n", k, ended.err.c_str());
}

Throughput measure_throughput(const std::string& dir, const RunOptions& options, int programs) {
  std::vector<std::vector<double>> waits(static_cast<std::size_t>(programs));
  std::vector<char> ok(static_cast<std::size_t>(programs), 0);
  std::vector<std::thread> threads;
  // Every program has logged in well before the stretch starts.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kThroughputSeconds + 2));
  const auto start =
      deadline - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kThroughputSeconds));
  for (int k = 0; k < programs; ++k) {
    threads.emplace_back([&, k] {
      bool done = false;
      drive(dir, options, k, start, deadline, waits[k], done);
      ok[k] = done;
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (int k = 0; k < programs; ++k) {
    if (!ok[k]) std::fprintf(stderr, "scale_bench: program %d of %d did not run to its end\n", k, programs);
    all.insert(all.end(), waits[k].begin(), waits[k].end());
  }
  Throughput t;
  if (all.empty()) return t;
  std::sort(all.begin(), all.end());
  // Only the changes of the stretch count, while every program is at work;
  // the ones a program makes before it, once logged in, do not.
  t.per_second = static_cast<double>(all.size()) / kThroughputSeconds;
  t.median_ms = 1e3 * all[all.size() / 2];
  t.p99_ms = 1e3 * all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return t;
}

void BM_FileThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int programs = static_cast<int>(state.range(1));
  for (auto _ : state) {
    TempDir work;
    work.write("users.txt", throughput_dir(n).read("users.txt"));
    throughput["users file"][n][programs] = measure_throughput(work.path(), RunOptions(), programs);
  }
  state.counters["changes_per_s"] = throughput["users file"][n][programs].per_second;
}

std::map<int, std::string> throughput_databases;

void BM_DatabaseThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int programs = static_cast<int>(state.range(1));
  auto it = throughput_databases.find(n);
  if (it == throughput_databases.end()) {
    std::string database = server().fresh_database();
    import_into(throughput_dir(n).path(), database);
    it = throughput_databases.emplace(n, database).first;
  }
  const RunOptions options = with_database(it->second);
  TempDir work;
  for (auto _ : state) throughput["database"][n][programs] = measure_throughput(work.path(), options, programs);
  state.counters["changes_per_s"] = throughput["database"][n][programs].per_second;
}

void throughput_cells(benchmark::internal::Benchmark* b) {
  for (int n : kThroughputSizes) {
    for (int programs : kPrograms) b->Args({n, programs});
  }
  b->Unit(benchmark::kSecond)->Iterations(1);
}

void store_sizes(benchmark::internal::Benchmark* b) {
  for (int n : kStoreSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

// The sizes for the whole program, with short names beside the largest.
void program_sizes(benchmark::internal::Benchmark* b) {
  sizes(b);
  b->Arg(kShortNamesFrom + 1000000);
}

void peak_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Arg(kShortNamesFrom + 1000000);
  b->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_ReadFloor)->Apply(program_sizes);
BENCHMARK(BM_Load)->Apply(program_sizes);
BENCHMARK(BM_Program)->Apply(program_sizes);
BENCHMARK(BM_BaselineProgram)->Apply(program_sizes);
BENCHMARK(BM_SessionPeak)->Apply(peak_sizes);
BENCHMARK(BM_BaselineSessionPeak)->Apply(peak_sizes);
BENCHMARK(BM_WriteFloor)->Apply(sizes);
BENCHMARK(BM_Save)->Apply(sizes);
BENCHMARK(BM_FindCurrentClient)->Apply(sizes);
BENCHMARK(BM_DuplicateCheck)->Apply(sizes);
BENCHMARK(BM_Booking)->Apply(sizes);
BENCHMARK(BM_BookingAfterAnotherSaved)->Apply(sizes);
BENCHMARK(BM_FileLogin)->Apply(store_sizes);
BENCHMARK(BM_DatabaseImport)->Apply(store_sizes)->Iterations(1);
BENCHMARK(BM_DatabaseStartUp)->Apply(store_sizes);
BENCHMARK(BM_DatabaseLogin)->Apply(store_sizes);
BENCHMARK(BM_DatabaseBooking)->Apply(store_sizes);
BENCHMARK(BM_DatabaseFind)->Apply(store_sizes);
BENCHMARK(BM_FileThroughput)->Apply(throughput_cells);
BENCHMARK(BM_DatabaseThroughput)->Apply(throughput_cells);

std::string ms(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s * 1e3);
  return text;
}

std::string fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The row label of a benchmark argument.
std::string label(int n) {
  std::string text = std::to_string(accounts_of(n));
  if (n >= kShortNamesFrom) text += " (11-byte names)";
  return text;
}

// Every size a measure was taken at, e-mail names first.
std::vector<int> all_sizes() {
  std::vector<int> all(std::begin(kSizes), std::end(kSizes));
  all.push_back(kShortNamesFrom + 1000000);
  return all;
}

void print_summary() {
  std::printf("\n| n | measure | ms | ns per account | x floor |\n|---|---|---|---|---|\n");
  const std::pair<const char*, const char*> rows[] = {
      {"read floor", nullptr},    {"load", "read floor"},
      {"program", "read floor"},  {"program, baseline", "read floor"},
      {"write floor", nullptr},   {"save", "write floor"},
      {"booking", "write floor"}, {"booking after another program saved", "booking"},
  };
  for (int n : all_sizes()) {
    for (const auto& [measure, floor] : rows) {
      if (seconds[measure].count(n) == 0) continue;
      double s = seconds[measure][n];
      std::string ratio = floor && seconds[floor][n] > 0 ? fixed(s / seconds[floor][n], 2) : "";
      std::printf("| %s | %s | %s | %s | %s |\n", label(n).c_str(), measure, ms(s).c_str(),
                  fixed(1e9 * s / accounts_of(n), 1).c_str(), ratio.c_str());
    }
  }
  std::printf("\n| n | look-up by name | ns per look-up |\n|---|---|---|\n");
  for (int n : kSizes) {
    for (const char* measure : {"find client", "duplicate check"}) {
      if (seconds[measure].count(n) == 0) continue;
      std::printf("| %d | %s | %s |\n", n, measure, fixed(1e9 * seconds[measure][n], 1).c_str());
    }
  }
  std::printf("\n| n | measure | users file | database |\n|---|---|---|---|\n");
  struct Side {
    const char* label;
    const char* file;
    const char* database;
  };
  const Side sides[] = {
      {"start-up to exit", "program", "program, database"},
      {"start-up, login, exit", "login, file", "login, database"},
      {"booking", "booking", "booking, database"},
      {"find client", "find client", "find client, database"},
  };
  // From tens of nanoseconds to a quarter of a second: each cell in its unit.
  auto cell = [](const char* measure, int n) {
    if (seconds[measure].count(n) == 0) return std::string();
    double s = seconds[measure][n];
    if (s >= 1e-3) return fixed(s * 1e3, 3) + " ms";
    if (s >= 1e-6) return fixed(s * 1e6, 1) + " us";
    return fixed(s * 1e9, 1) + " ns";
  };
  for (int n : kStoreSizes) {
    for (const Side& side : sides) {
      if (seconds[side.file].count(n) == 0 && seconds[side.database].count(n) == 0) continue;
      std::printf("| %d | %s | %s | %s |\n", n, side.label, cell(side.file, n).c_str(), cell(side.database, n).c_str());
    }
  }
  std::printf("\n| n | import s | accounts per s |\n|---|---|---|\n");
  for (int n : kStoreSizes) {
    if (seconds["import"].count(n) == 0) continue;
    double s = seconds["import"][n];
    std::printf("| %d | %s | %s |\n", n, fixed(s, 2).c_str(), fixed(n / s, 0).c_str());
  }
  std::printf(
      "\n| n | file MiB | start-up peak / file | session peak / file | baseline start-up / file | baseline session / "
      "file |\n|---|---|---|---|---|---|\n");
  for (int n : all_sizes()) {
    if (peak_kib.count(n) == 0) continue;
    const double file_kib = static_cast<double>(file_bytes[n]) / 1024;
    auto ratio = [&](std::map<int, long>& peaks) {
      return peaks.count(n) != 0 && peaks[n] > 0 ? fixed(static_cast<double>(peaks[n]) / file_kib, 2) : std::string();
    };
    std::printf("| %s | %s | %s | %s | %s | %s |\n", label(n).c_str(), fixed(file_kib / 1024, 1).c_str(),
                ratio(peak_kib).c_str(), ratio(session_peak_kib).c_str(), ratio(baseline_peak_kib).c_str(),
                ratio(baseline_session_peak_kib).c_str());
  }
  std::printf(
      "\n| store | n | programs | changes per s | median wait ms | 99th percentile wait ms |\n"
      "|---|---|---|---|---|---|\n");
  for (auto& [store, by_size] : throughput) {
    for (auto& [n, by_programs] : by_size) {
      for (auto& [programs, t] : by_programs) {
        std::printf("| %s | %d | %d | %s | %s | %s |\n", store.c_str(), n, programs, fixed(t.per_second, 1).c_str(),
                    fixed(t.median_ms, 1).c_str(), fixed(t.p99_ms, 1).c_str());
      }
    }
  }
}

// A change at the speed of the server: the program's bookings and
// cancellations, each program on its own account with the whole dialogue
// typed ahead, against pgbench running the same two statements on the same
// server, one statement and one commit each, in the same run.
namespace changes {

constexpr int kCycles = 2000;  // bookings, each cancelled, per program
constexpr int kRounds = 5;     // the best of these is kept
constexpr int kSeconds = 2;    // of pgbench in each round
const char kPassword[] = "pw";

std::map<int, double> floor_per_second, prepared_floor_per_second, exchange_per_second, program_per_second;

std::string server_bin() {
  FILE* config = popen("pg_config --bindir", "r");
  char line[4096] = "";
  if (config == nullptr || std::fgets(line, sizeof line, config) == nullptr) std::abort();
  pclose(config);
  std::string bin = line;
  while (!bin.empty() && bin.back() == '\n') bin.pop_back();
  return bin;
}

// A database of accounts bench0 to bench<clients - 1>, with no bookings.
std::string database_of(int clients) {
  std::string database = server().fresh_database();
  DatabaseStore store(database);
  if (!store.open()) std::abort();
  const std::string token = hash_password(kPassword);
  for (int i = 0; i < clients; ++i) {
    userprofile account;
    account.user_fname = "bench" + std::to_string(i);
    account.user_password = token;
    account.user_place = "N/A";
    if (store.add(account) != Change::kDone) std::abort();
  }
  return database;
}

// The program's booking and cancellation of account :client_id, each one
// statement, with last columns of its own when more is given.
std::string booking_sql(const std::string& more = "") {
  return "WITH account AS (SELECT id, price FROM zandorik_accounts WHERE name = 'bench' || :client_id FOR UPDATE),"
         " booked AS (UPDATE zandorik_accounts a SET place = 'EE', price = 12000, count = 3"
         " FROM account WHERE a.id = account.id AND account.price = 0 RETURNING a.id)"
         " SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM booked)" +
         more + ";\n";
}

std::string cancellation_sql(const std::string& more = "") {
  return "WITH account AS (SELECT id, place, price, count FROM zandorik_accounts"
         " WHERE name = 'bench' || :client_id FOR UPDATE),"
         " cleared AS (UPDATE zandorik_accounts a SET place = 'N/A', price = 0, count = 0"
         " FROM account WHERE a.id = account.id AND account.place = ANY ('{AA,BB,CC,DD,EE,FF,GG,HH,II,JJ}'::text[])"
         " RETURNING a.id) SELECT place, price, count, (SELECT count(*) FROM cleared)" +
         more + " FROM account;\n";
}

// The two, one statement and one commit each: the least a change can cost.
std::string pgbench_script() { return booking_sql() + cancellation_sql(); }

// The same two changes as the program exchanges them with the server, with
// nothing of the program's own around them: the booking's look-up; then,
// for each change, its transaction's start, limits and statement (which
// gives its transaction's id) in one round trip and the commit in another.
// What this costs over the floor is the protocol's; what the program costs
// over this is its own.
std::string program_exchange_script() {
  const std::string begin =
      "\\startpipeline\nBEGIN;\nSELECT set_config('idle_in_transaction_session_timeout', '3s', true),"
      " set_config('lock_timeout', '5s', true);\n";
  const std::string commit = "\\endpipeline\nCOMMIT;\n";
  return "SELECT password, place, price, count FROM zandorik_accounts WHERE name = 'bench' || :client_id;\n" + begin +
         booking_sql(", txid_current()") + commit + begin + cancellation_sql(", txid_current()") + commit;
}

// Changes a second that pgbench makes with clients running script, whose
// every transaction is a booking and a cancellation: sent as pgbench sends
// statements by default (text alone, planned each time), or prepared once
// and then sent by name, as the program sends them.
double pgbench_rate(const TempDir& dir, const std::string& database, int clients, const std::string& script,
                    bool prepared) {
  dir.write("changes.sql", script);
  const std::string command = server_bin() + "/pgbench -n" + (prepared ? " -M prepared" : "") + " -f " +
                              dir.file("changes.sql") + " -c " + std::to_string(clients) + " -j " +
                              std::to_string(std::min(clients, 8)) + " -T " + std::to_string(kSeconds) + " '" +
                              database + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) std::abort();
  char line[4096];
  double tps = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) std::sscanf(line, "tps = %lf", &tps);
  pclose(out);
  if (tps <= 0) std::abort();
  return 2 * tps;
}

// Seconds from the start of clients programs, each with its own account and
// cycles bookings typed ahead, to the end of the last.
double programs_take(const TempDir& dir, const std::string& database, int clients, int cycles,
                     const std::string& binary = ZANDORIK_BINARY) {
  std::string cycle = "1\nEE\n1\n3\n\n4\n\n";
  std::vector<std::string> inputs;
  for (int i = 0; i < clients; ++i) {
    std::string keys = "2\nbench" + std::to_string(i) + "\n" + kPassword + "\n\n";
    for (int k = 0; k < cycles; ++k) keys += cycle;
    inputs.push_back(dir.file("keys" + std::to_string(i) + ".txt"));
    dir.write("keys" + std::to_string(i) + ".txt", keys + "8\n\n");
  }
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      int in = open(inputs[i].c_str(), O_RDONLY);
      int out = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(out, 1);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      if (database.empty()) {
        unsetenv("ZANDORIK_DATABASE");
      } else {
        setenv("ZANDORIK_DATABASE", database.c_str(), 1);
      }
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The program's changes a second: what cycles add to a run without them,
// so that start-up and the login's password check stay out.
double program_rate(const TempDir& dir, const std::string& database, int clients,
                    const std::string& binary = ZANDORIK_BINARY, int cycles = kCycles) {
  const double without = programs_take(dir, database, clients, 0, binary);
  const double with = programs_take(dir, database, clients, cycles, binary);
  return 2.0 * cycles * clients / (with - without);
}

// The same changes by the build of ZANDORIK_BENCH_BASELINE, without the
// history, set side by side with this one's.
std::map<int, double> baseline_per_second;
// The users file's: one program booking and cancelling on a file of n
// accounts, this build's and the baseline's, in turns.
std::map<int, std::pair<double, double>> file_per_second;

// The two in turns, the best of each kept: on a shared machine, what else
// runs slows both alike.
void BM_DatabaseChanges(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  TempDir dir;
  const std::string database = database_of(clients);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string floor = pgbench_script();
      floor_per_second[clients] = std::max(floor_per_second[clients], pgbench_rate(dir, database, clients, floor, false));
      prepared_floor_per_second[clients] =
          std::max(prepared_floor_per_second[clients], pgbench_rate(dir, database, clients, floor, true));
      exchange_per_second[clients] = std::max(exchange_per_second[clients],
                                              pgbench_rate(dir, database, clients, program_exchange_script(), true));
      program_per_second[clients] = std::max(program_per_second[clients], program_rate(dir, database, clients));
      if (!baseline_binary().empty()) {
        baseline_per_second[clients] =
            std::max(baseline_per_second[clients], program_rate(dir, database, clients, baseline_binary()));
      }
    }
  }
  state.counters["floor_per_s"] = floor_per_second[clients];
  state.counters["prepared_floor_per_s"] = prepared_floor_per_second[clients];
  state.counters["exchange_per_s"] = exchange_per_second[clients];
  state.counters["program_per_s"] = program_per_second[clients];
}

// --import of n accounts against a plain COPY of the same rows into the
// same table, each into a fresh database, the best of a few rounds.
std::map<int, std::pair<double, double>> import_against_copy;

double plain_copy(const std::string& database, const std::string& rows) {
  DatabaseStore made(database);
  if (!made.open()) std::abort();
  const auto start = Clock::now();
  PGconn* conn = PQconnectdb(database.c_str());
  PGresult* begun = PQexec(conn, "COPY zandorik_accounts (name, password, place, price, count) FROM STDIN");
  if (PQresultStatus(begun) != PGRES_COPY_IN) std::abort();
  PQclear(begun);
  if (PQputCopyData(conn, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1)
    std::abort();
  PGresult* copied = PQgetResult(conn);
  if (PQresultStatus(copied) != PGRES_COMMAND_OK) std::abort();
  PQclear(copied);
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  PQfinish(conn);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ImportAgainstCopy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const TempDir& dir = dir_for(n);
  std::string rows;
  std::string text = dir.read("users.txt");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    for (char& c : line)
      if (c == ' ') c = '\t';
    rows += line + '\n';
    at = end + 1;
  }
  double import = 1e9, copy = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      import = std::min(import, import_into(dir.path(), server().fresh_database()));
      copy = std::min(copy, plain_copy(server().fresh_database(), rows));
    }
  }
  import_against_copy[n] = {import, copy};
  state.counters["import_s"] = import;
  state.counters["copy_s"] = copy;
}

void BM_FileChanges(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (baseline_binary().empty()) return state.SkipWithError("no ZANDORIK_BENCH_BASELINE");
  TempDir dir;
  dir.write("users.txt", users_file_of(n - 1) + "bench0 " + hash_password(kPassword) + " N/A 0.000000 0\n");
  constexpr int kFileCycles = 100;
  double with = 0, without = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      with = std::max(with, program_rate(dir, "", 1, ZANDORIK_BINARY, kFileCycles));
      without = std::max(without, program_rate(dir, "", 1, baseline_binary(), kFileCycles));
    }
  }
  file_per_second[n] = {with, without};
  state.counters["with_history_per_s"] = with;
  state.counters["baseline_per_s"] = without;
}

void print() {
  if (!file_per_second.empty()) {
    std::printf("\n| users file, accounts | changes/s with the history | baseline changes/s | x baseline's cost |\n"
                "|---|---|---|---|\n");
    for (const auto& [n, rates] : file_per_second)
      std::printf("| %d | %s | %s | %s |\n", n, fixed(rates.first, 1).c_str(), fixed(rates.second, 1).c_str(),
                  fixed(rates.second / rates.first, 2).c_str());
  }
  if (!baseline_per_second.empty()) {
    std::printf("\n| programs | database changes/s with the history | baseline changes/s | x baseline's cost |\n"
                "|---|---|---|---|\n");
    for (const auto& [clients, base] : baseline_per_second)
      std::printf("| %d | %s | %s | %s |\n", clients, fixed(program_per_second[clients], 0).c_str(),
                  fixed(base, 0).c_str(), fixed(base / program_per_second[clients], 2).c_str());
  }
  if (!floor_per_second.empty()) {
    std::printf(
        "\n| programs | pgbench changes/s | pgbench -M prepared changes/s | pgbench running the program's exchange "
        "changes/s | program changes/s | x pgbench's cost | x prepared pgbench's cost | exchange x prepared "
        "pgbench's cost |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& [clients, floor] : floor_per_second) {
      const double prepared = prepared_floor_per_second[clients];
      const double exchange = exchange_per_second[clients];
      const double program = program_per_second[clients];
      std::printf("| %d | %s | %s | %s | %s | %s | %s | %s |\n", clients, fixed(floor, 0).c_str(),
                  fixed(prepared, 0).c_str(), fixed(exchange, 0).c_str(), fixed(program, 0).c_str(),
                  fixed(floor / program, 2).c_str(), fixed(prepared / program, 2).c_str(),
                  fixed(prepared / exchange, 2).c_str());
    }
  }
  if (!import_against_copy.empty()) {
    std::printf("\n| n | --import s | plain COPY s | x COPY |\n|---|---|---|---|\n");
    for (const auto& [n, times] : import_against_copy) {
      std::printf("| %d | %s | %s | %s |\n", n, fixed(times.first, 3).c_str(), fixed(times.second, 3).c_str(),
                  fixed(times.first / times.second, 2).c_str());
    }
  }
}

}  // namespace changes

BENCHMARK(changes::BM_FileChanges)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(changes::BM_DatabaseChanges)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(changes::BM_ImportAgainstCopy)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  launcher.start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  changes::print();
  return 0;
}
