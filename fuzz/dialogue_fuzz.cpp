// Any bytes on standard input, typed at the whole program in a working
// directory with a small users file: the program ends with status 0, in
// bounded time, and leaves a users file that still loads, with every account
// it held before and no damaged line.
//
// The program ends by exiting, so each input runs in a forked child. The
// child's coverage counters are copied back into ours before it exits, which
// keeps the fuzzing guided by coverage.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "accounts/password.h"
#include "app/program.h"
#include "coverage_bridge.h"
#include "fuzz_support.h"
#include "stores/users_file/users_file.h"

namespace {

std::string initial_file;
std::set<std::string> initial_names;
uint8_t* counters = nullptr;
uint8_t* shared_counters = nullptr;
std::size_t counter_count = 0;

void copy_counters_and_leave(int status, void*) {
  if (counter_count > 0) std::memcpy(shared_counters, counters, counter_count);
  // Leave before the fuzzer's own exit handler, which would take this
  // child's exit for a failure.
  _exit(status);
}

[[noreturn]] void run_child(const std::string& dir, const std::string& input_path) {
  if (chdir(dir.c_str()) != 0) _exit(120);
  int in = open(input_path.c_str(), O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(121);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The fuzzer's own alarm handler came with the fork and would let a hung
  // child run on; the default ends it.
  signal(SIGALRM, SIG_DFL);
  alarm(20);
  on_exit(copy_counters_and_leave, nullptr);
  char name[] = "zandorik";
  char* argv[] = {name, nullptr};
  run(1, argv);
  std::exit(122);  // the program never returns from its loop
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A clear password from an older file is among them, so the conversion at
  // start-up runs on every input.
  const char* names[] = {"ann", "bob", "a/b", "old"};
  for (int i = 0; i < 3; ++i) {
    initial_file += std::string(names[i]) + " " + hash_password("pw") + " N/A 0.000000 0\n";
    initial_names.insert(names[i]);
  }
  initial_file += "old clear pass AA 3000.000000 2\n";
  initial_names.insert("old");
  counters = coverage_counters();
  counter_count = coverage_counter_count();
  if (counter_count > 0) {
    void* map = mmap(nullptr, counter_count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) fail("mmap failed");
    shared_counters = static_cast<uint8_t*>(map);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = make_scratch_dir();
  const std::string input_path = dir + "/.input";
  write_bytes(input_path, std::string(reinterpret_cast<const char*>(data), size));
  write_bytes(dir + "/users.txt", initial_file);
  if (counter_count > 0) std::memset(shared_counters, 0, counter_count);

  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) run_child(dir, input_path);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  for (std::size_t i = 0; i < counter_count; ++i) {
    if (shared_counters[i] > counters[i]) counters[i] = shared_counters[i];
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fputs(read_bytes(dir + "/stderr").c_str(), stderr);
    fail(WIFSIGNALED(status) ? "the program died of signal " + std::to_string(WTERMSIG(status))
                             : "the program exited with status " + std::to_string(WEXITSTATUS(status)));
  }

  ClientList list;
  std::string why;
  if (!read_users_file(dir + "/users.txt", list, why, false)) fail("users.txt cannot be read: " + why);
  std::set<std::string> names;
  for (const userprofile* r = list.head; r != nullptr; r = r->next) {
    if (!is_account(*r)) fail("the program wrote a line it cannot read back: " + damaged_line(*r));
    names.insert(r->user_fname.str());
  }
  for (const std::string& name : initial_names) {
    if (names.count(name) == 0) fail("account " + name + " was lost");
  }
  remove_tree(dir);
  return 0;
}
