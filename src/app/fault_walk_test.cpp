// Every path that touches a file, run once to count its calls to the OS, and
// then again once for every call failing in turn with each errno it can
// meet: whatever fails, each file the path writes is either what it was or
// what the path makes it, what is told matches what is stored, the records
// in memory are again the file's, no descriptor, temporary file or lock is
// left behind, and the next change succeeds once the fault is gone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/login_state.h"
#include "app/store_choice.h"
#include "app/transfer.h"
#include "fixtures.h"
#include "os/fault_env.h"
#include "pg_server.h"
#include "stores/database/database_store.h"
#include "stores/users_file/file_store.h"
#include "stores/users_file/users_file.h"
#include "temp_dir.h"
#include "tours/catalogue.h"
#include "tours/ticket_file.h"

namespace {

const std::string& kToken = kDummyToken;

std::string account(const std::string& name, const std::string& rest = "N/A 0.000000 0") {
  return name + " " + kToken + " " + rest + "\n";
}

const std::string kAgency = account("ann") + account("bob", "CC 5000.000000 2") + account("cy");

// The list as the file would hold it.
std::string dump(const userprofile* head) {
  std::string text;
  for (const userprofile* record = head; record != nullptr; record = record->next) append_user_line(text, *record);
  return text;
}

int open_descriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

// The hidden temporary files of dir's replacements.
std::vector<std::string> temporaries(const TempDir& dir) {
  std::vector<std::string> found;
  DIR* entries = opendir(dir.path().c_str());
  while (const dirent* entry = readdir(entries)) {
    if (std::strstr(entry->d_name, ".zandorik-tmp-") != nullptr) found.emplace_back(entry->d_name);
  }
  closedir(entries);
  return found;
}

// The bytes of each file a path may write; "" for one that is not there.
using Files = std::map<std::string, std::string>;

Files snapshot(const TempDir& dir, const std::vector<std::string>& names) {
  Files files;
  for (const std::string& name : names) files[name] = dir.exists(name) ? dir.read(name) : "";
  return files;
}

// What one run of a path told and left.
struct Told {
  bool done = false;  // the client, or the staff, was told it was done
  std::string what;   // in words, for the failure messages
};

// A path's fixture for one run: its directory, and the store it works on.
struct Run {
  const TempDir& dir;
  std::unique_ptr<FileStore> store;
  std::string conninfo;  // the database of a transfer
  std::string out;       // what it printed on standard output
  std::string seen;      // the store's records as the path began
  // The call that was made to fail, with what, and how many of its kind
  // came after it: for a check that depends on it.
  Call failed_call = Call::kOpen;
  int failed_error = 0;
  int failed_later = 0;
};

struct Path {
  const char* name;
  // The files it may write, relative to the directory.
  std::vector<std::string> writes;
  // Makes the directory's files and opens what the path needs, the OS
  // working as it should.
  std::function<void(Run&)> prepare;
  // The path itself, faults and all.
  std::function<Told(Run&)> act;
  // Checks of its own, on what a run told and left.
  std::function<void(Run&, const Told&)> check = nullptr;
  // A change once the fault is gone: it must be done and stored.
  std::function<void(Run&)> again = nullptr;
  // What of a file's bytes differs from one good run to the next, taken
  // out before they are compared: a fresh salt, say.
  std::function<std::string(const std::string&)> settled = nullptr;
  // Whether it needs the tests' database server, started before the count
  // of open descriptors is taken, since it stays.
  bool database = false;
};

// A change of the users file, told done when it was stored.
Told told(Change change) {
  static const char* const kNames[] = {"done", "refused", "no account", "unreachable", "not stored", "unconfirmed"};
  return {change == Change::kDone, kNames[static_cast<int>(change)]};
}

void open_store(Run& run, const std::string& users) {
  if (!users.empty()) run.dir.write("users.txt", users);
  run.store = std::make_unique<FileStore>(run.dir.file("users.txt"));
  std::string why;
  ASSERT_TRUE(run.store->InitializeListing(why)) << why;
}

// A first save has made the lock file, as in any agency that has run.
void open_agency(Run& run) {
  open_store(run, kAgency);
  run.store->rewrite();
}

// Memory is the file again, and a further registration is stored.
Told open_as_the_program(Run& run);

void registers_again(Run& run) {
  // A program that refused to start starts once the fault is gone.
  if (!run.store) {
    ASSERT_TRUE(open_as_the_program(run).done);
  }
  userprofile found;
  run.store->find("ann", found);
  EXPECT_EQ(dump(run.store->head()), run.dir.read("users.txt")) << "the records in memory are the file's";
  userprofile zed;
  zed.user_fname = "zed";
  zed.user_password = kToken;
  zed.user_place = "N/A";
  EXPECT_EQ(run.store->add(zed), Change::kDone);
  EXPECT_NE(run.dir.read("users.txt").find("zed "), std::string::npos);
  EXPECT_EQ(dump(run.store->head()), run.dir.read("users.txt"));
}

// After a change told done the records are the file's; after one that was
// not, each is the file's, or still what the program last read of it, which
// a failed lock leaves, or a part of either, which a failed read leaves
// barred from saving, but never a change that is not stored.
void holds_no_unstored_change(const Run& run, const Told& t) {
  const std::string now = dump(run.store->head()), file = run.dir.read("users.txt");
  if (t.done) {
    EXPECT_EQ(now, file) << "the records in memory are the file's";
    return;
  }
  const std::vector<std::string> in_file = lines_of(file), seen = lines_of(run.seen);
  for (const std::string& line : lines_of(now)) {
    const bool stored = std::find(in_file.begin(), in_file.end(), line) != in_file.end() ||
                        std::find(seen.begin(), seen.end(), line) != seen.end();
    EXPECT_TRUE(stored) << "a record in memory that is not stored: " << line;
  }
}

// A fault is no refusal of the client: a change not made was not stored.
void expect_no_refusal(const Told& t) {
  if (!t.done) {
    EXPECT_EQ(t.what, "not stored") << "a fault is no refusal of the client";
  }
}

// The events of the history that a program reads as done, as a kind and a
// name each, read afresh by another program's store.
std::vector<std::string> done_events(const TempDir& dir) {
  FileStore reader(dir.file("users.txt"));
  std::vector<std::string> events;
  testing::internal::CaptureStderr();
  const bool read = reader.list_history("", "", [&](const HistoryEvent& e) {
    if (e.done) events.push_back(std::string(event_word(e.kind)) + " " + e.name);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(read) << err;
  return events;
}

// A client's change of the users file, on the agency's file, whose event
// the history holds as done exactly when it was told done.
Path store_change(const char* name, std::function<Change(FileStore&)> change, const char* event = nullptr) {
  Path path;
  path.name = name;
  path.writes = {"users.txt"};
  path.prepare = open_agency;
  path.act = [change](Run& run) { return told(change(*run.store)); };
  const std::vector<std::string> made = event == nullptr ? std::vector<std::string>() : std::vector<std::string>{event};
  path.check = [made](Run& run, const Told& t) {
    expect_no_refusal(t);
    holds_no_unstored_change(run, t);
    EXPECT_EQ(done_events(run.dir), t.done ? made : std::vector<std::string>()) << "the history tells what was stored";
  };
  path.again = [made](Run& run) {
    const std::vector<std::string> before = done_events(run.dir);
    registers_again(run);
    std::vector<std::string> after = before;
    after.push_back("registered zed");
    EXPECT_EQ(done_events(run.dir), after) << "the next change's event follows, and none is taken for done";
  };
  return path;
}

userprofile carol() {
  userprofile account;
  account.user_fname = "carol";
  account.user_password = kToken;
  account.user_place = "N/A";
  return account;
}

const std::vector<std::string_view> kCodes = {"AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II", "JJ"};

// Runs dir's path with the working directory there, for the ticket file.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : before_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(fchdir(before_), 0);
    close(before_);
  }

 private:
  int before_;
};

// Opens the accounts as the program does as it starts, in run's directory.
Told open_as_the_program(Run& run) {
  std::unique_ptr<AccountStore> opened = open_accounts(Unreadable::kRefuse);
  if (!opened) return Told{false, "refused to start"};
  run.store.reset(dynamic_cast<FileStore*>(opened.release()));
  EXPECT_TRUE(run.store) << "the users file's store";
  return Told{true, "opened"};
}

std::vector<Path> users_file_paths() {
  std::vector<Path> paths;
  paths.push_back(store_change("Registration", [](FileStore& s) { return s.add(carol()); }, "registered carol"));
  paths.push_back(
      store_change("Booking", [](FileStore& s) { return s.book("ann", "DD", 7000, 3); }, "booked ann"));
  paths.push_back(store_change(
      "Cancellation",
      [](FileStore& s) {
        userprofile before;
        return s.cancel("bob", kCodes, before);
      },
      "cancelled bob"));
  paths.push_back(store_change(
      "PasswordChange", [](FileStore& s) { return s.set_password("ann", kToken, token_for("new")); },
      "password-changed ann"));
  paths.push_back(store_change(
      "PasswordReset", [](FileStore& s) { return s.reset_password("cy", token_for("new")); }, "password-reset cy"));
  // A login changes no account: its event is the whole of it.
  Path login;
  login.name = "LoginRecorded";
  login.prepare = open_agency;
  login.act = [](Run& run) {
    const bool recorded = run.store->record(event_now(EventKind::kLoggedIn, "ann"));
    return Told{recorded, recorded ? "recorded" : "not recorded"};
  };
  login.check = [](Run& run, const Told& t) {
    EXPECT_EQ(done_events(run.dir), t.done ? std::vector<std::string>{"login ann"} : std::vector<std::string>());
  };
  login.again = registers_again;
  paths.push_back(login);

  // The lock file made anew: the first save where none was left.
  Path first = store_change(
      "RegistrationMakingTheLockFile", [](FileStore& s) { return s.add(carol()); }, "registered carol");
  first.prepare = [](Run& run) { open_store(run, kAgency); };
  paths.push_back(first);

  // A users file shared through an ACL, its lock file made anew from it:
  // the ACL, read and given to both, is never lost, whatever fails.
  const std::string shared_acl = "u::rw-,u:1:rw-,g::---,m::rw-,o::---";
  Path shared = store_change(
      "RegistrationOnAFileSharedByAnAcl", [](FileStore& s) { return s.add(carol()); }, "registered carol");
  shared.prepare = [shared_acl](Run& run) {
    run.dir.write("users.txt", kAgency);
    ASSERT_TRUE(set_acl(run.dir.file("users.txt"), shared_acl));
    open_store(run, "");
  };
  shared.check = [shared_acl, then = shared.check](Run& run, const Told& t) {
    then(run, t);
    // Where the file system said it has no ACLs as the users file's ACL was
    // read (after the lock file's, before the history's), the mode alone is
    // kept.
    const bool no_acls =
        run.failed_call == Call::kAclGetFile && run.failed_error == ENOTSUP && run.failed_later == 1;
    EXPECT_EQ(acl_of(run.dir.file("users.txt")), no_acls && t.done ? "u::rw-,g::rw-,o::---" : shared_acl);
  };
  paths.push_back(shared);

  // Another program's save read again: no look-up may take a file read in
  // part for the whole and answer that an account is not there.
  Path reload;
  reload.name = "ReloadAfterAnotherProgramsSave";
  reload.writes = {"users.txt"};
  reload.prepare = [](Run& run) {
    open_agency(run);
    FileStore other(run.dir.file("users.txt"));
    std::string why;
    ASSERT_TRUE(other.InitializeListing(why));
    ASSERT_EQ(other.add(carol()), Change::kDone);
  };
  reload.act = [](Run& run) {
    userprofile found;
    const Found carol_found = run.store->find("carol", found);
    const Found ann_found = run.store->find("ann", found);
    EXPECT_NE(carol_found, Found::kNo) << "carol is there";
    EXPECT_NE(ann_found, Found::kNo) << "ann is there";
    return Told{true, carol_found == Found::kYes ? "found" : "no answer"};
  };
  reload.again = registers_again;
  paths.push_back(reload);

  // A change that must first read another program's save: never checked
  // against a file read in part.
  Path fresher =
      store_change("BookingAfterAnotherProgramsSave", [](FileStore& s) { return s.book("ann", "DD", 7000, 3); });
  fresher.prepare = reload.prepare;
  fresher.check = [](Run& run, const Told& t) {
    holds_no_unstored_change(run, t);
    const std::vector<std::string> carol = {"registered carol"};
    std::vector<std::string> booked = carol;
    booked.push_back("booked ann");
    EXPECT_EQ(done_events(run.dir), t.done ? booked : carol);
  };
  paths.push_back(fresher);

  // The first reading of the file, as the program starts: whole, or the
  // program does not start.
  Path start;
  start.name = "StartUp";
  start.writes = {"users.txt"};
  start.prepare = [](Run& run) { run.dir.write("users.txt", kAgency); };
  start.act = [](Run& run) { return open_as_the_program(run); };
  start.check = [](Run& run, const Told& t) {
    if (t.done) {
      EXPECT_EQ(dump(run.store->head()), kAgency) << "opened, it holds every account";
    }
  };
  start.again = registers_again;
  paths.push_back(start);

  // The clear passwords of an older file, replaced by tokens at start-up.
  Path clear = start;
  clear.name = "ClearPasswordsRewrittenAtStartUp";
  clear.prepare = [](Run& run) { run.dir.write("users.txt", kAgency + "dee secret N/A 0.000000 0\n"); };
  clear.act = [](Run& run) {
    Told t = open_as_the_program(run);
    if (!t.done) return t;
    const bool rewritten = run.dir.read("users.txt").find(" secret ") == std::string::npos;
    // Kept, it was said; the program goes on with the file as it is.
    return Told{rewritten, rewritten ? "rewritten" : "kept the clear password"};
  };
  clear.settled = [](const std::string& bytes) {
    const std::string salted = "dee $argon2id$";
    const std::size_t at = bytes.find(salted);
    if (at == std::string::npos) return bytes;
    return bytes.substr(0, at) + "dee TOKEN" + bytes.substr(bytes.find(' ', at + 4));
  };
  clear.check = [](Run& run, const Told&) {
    if (run.store) {
      EXPECT_EQ(dump(run.store->head()), run.dir.read("users.txt")) << "the records are the file's";
    }
  };
  paths.push_back(clear);

  // A failed login, its count read and then kept beside the users file.
  Path failed;
  failed.name = "FailedLoginCounted";
  failed.writes = {"users.failures"};
  failed.prepare = [](Run& run) {
    open_agency(run);
    run.dir.write("users.failures", "bob 2 100\nann 1 100\n");
  };
  failed.act = [](Run& run) {
    LoginFailures failures;
    run.store->login_failures("ann", failures);
    return told(run.store->count_login_failure("ann", failures));
  };
  // The time of the failure is the clock's.
  failed.settled = [](const std::string& bytes) {
    const std::size_t at = bytes.find("ann 2 ");
    return at == std::string::npos ? bytes : bytes.substr(0, at + 6) + "TIME\n";
  };
  failed.check = [](Run&, const Told& t) { expect_no_refusal(t); };
  // Another failure is counted, beside the others that were there.
  failed.again = [](Run& run) {
    const std::string before = run.dir.exists("users.failures") ? run.dir.read("users.failures") : "";
    LoginFailures failures;
    EXPECT_EQ(run.store->count_login_failure("cy", failures), Change::kDone);
    EXPECT_EQ(failures.count, 1);
    EXPECT_EQ(run.dir.read("users.failures").substr(0, before.size()), before);
    registers_again(run);
  };
  paths.push_back(failed);

  // The first failure of the agency makes the file, with users.txt's mode.
  Path first_failure = failed;
  first_failure.name = "FailedLoginMakingTheFailuresFile";
  first_failure.prepare = open_agency;
  first_failure.settled = [](const std::string& bytes) {
    return bytes.rfind("ann 1 ", 0) == 0 ? std::string("ann 1 TIME\n") : bytes;
  };
  paths.push_back(first_failure);

  // An account removed with its failures: those go first, so a removal
  // not stored may have cleared them, and never the other way round.
  Path removal;
  removal.name = "AccountRemoved";
  removal.writes = {"users.txt"};
  removal.prepare = [](Run& run) {
    open_agency(run);
    run.dir.write("users.failures", "ann 1 100\nbob 3 100\n");
  };
  removal.act = [](Run& run) {
    userprofile removed;
    return told(run.store->remove_account("bob", removed));
  };
  removal.check = [](Run& run, const Told& t) {
    const std::string failures = run.dir.read("users.failures");
    if (t.done) {
      EXPECT_EQ(failures, "ann 1 100\n");
    } else {
      expect_no_refusal(t);
      EXPECT_TRUE(failures == "ann 1 100\n" || failures == "ann 1 100\nbob 3 100\n") << failures;
    }
    holds_no_unstored_change(run, t);
  };
  removal.again = registers_again;
  paths.push_back(removal);
  return paths;
}

Path ticket_path() {
  Path path;
  path.name = "TicketFile";
  path.writes = {"bob_ticket.txt"};
  path.prepare = [](Run& run) {
    open_agency(run);
    currentwindow = login_system;
    current_client = "bob";
  };
  path.act = [](Run& run) {
    testing::internal::CaptureStdout();
    printing_ticket(*run.store);
    run.out = testing::internal::GetCapturedStdout();
    const bool problem = run.out.find("Problem opening the file") != std::string::npos;
    return Told{!problem, problem ? "a problem told" : "written"};
  };
  path.again = [](Run& run) {
    testing::internal::CaptureStdout();
    printing_ticket(*run.store);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(run.dir.read("bob_ticket.txt").find("Tour Code: CC"), std::string::npos);
  };
  return path;
}

// The staff's transfers, against a database of the tests' own server.
std::vector<Path> transfer_paths() {
  std::vector<Path> paths;
  Path import;
  import.name = "Import";
  import.database = true;
  import.prepare = [](Run & run) { run.dir.write("agency.txt", kAgency);
  run.conninfo = PgServer::shared().fresh_database();
};
import.act = [](Run & run) { DatabaseStore database(run.conninfo);
EXPECT_TRUE(database.open());
testing::internal::CaptureStdout();
const bool imported = import_file(database, run.dir.file("agency.txt"));
run.out = testing::internal::GetCapturedStdout();
const std::string count = run_sql(run.conninfo, "SELECT count(*) FROM zandorik_accounts");
EXPECT_EQ(count, imported ? "3" : "0") << "told " << (imported ? "imported" : "not imported");
if (imported) {
  EXPECT_EQ(run.out, "3 accounts added, 0 names were already there\n");
}
return Told{imported, imported ? "imported" : "not imported"};
};  // namespace
import.again = [](Run & run) { run_sql(run.conninfo, "DELETE FROM zandorik_accounts");
DatabaseStore database(run.conninfo);
ASSERT_TRUE(database.open());
testing::internal::CaptureStdout();
EXPECT_TRUE(import_file(database, run.dir.file("agency.txt")));
testing::internal::GetCapturedStdout();
EXPECT_EQ(run_sql(run.conninfo, "SELECT count(*) FROM zandorik_accounts"), "3");
}
;
paths.push_back(import);

Path exported;
exported.name = "Export";
exported.database = true;
exported.writes = {"out.txt"};
exported.prepare = [](Run& run) {
  run.dir.write("out.txt", "an older export\n");
  run.conninfo = PgServer::shared().fresh_database();
  DatabaseStore database(run.conninfo);
  ASSERT_TRUE(database.open());
  userprofile ann = carol();
  ann.user_fname = "ann";
  ASSERT_EQ(database.add(ann), Change::kDone);
};
exported.act = [](Run& run) {
  DatabaseStore database(run.conninfo);
  EXPECT_TRUE(database.open());
  testing::internal::CaptureStdout();
  const bool done = export_file(database, run.dir.file("out.txt"));
  run.out = testing::internal::GetCapturedStdout();
  if (done) {
    EXPECT_EQ(run.out, "1 account exported to " + run.dir.file("out.txt") + "\n");
  }
  if (!done) {
    EXPECT_EQ(run.out, "");
  }
  return Told{done, done ? "exported" : "not exported"};
};
exported.again = [](Run& run) {
  DatabaseStore database(run.conninfo);
  ASSERT_TRUE(database.open());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(export_file(database, run.dir.file("out.txt")));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.dir.read("out.txt"), account("ann"));
};
paths.push_back(exported);
return paths;
}

bool lock_is_free(const TempDir& dir) {
  const int fd = open(dir.file("users.txt.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool free = fcntl(fd, F_OFD_SETLK, &whole) == 0;
  close(fd);
  return free;
}

// One run of path with fault (the call numbered at failing with error, or
// none at 0); what it told and the files it left.
struct Outcome {
  Told told;
  Files before, after;
  std::string err;
  bool fired = false;
  std::vector<Call> log;
};

Outcome run_once(const Path& path, long at, int error, const std::function<void(Run&)>& after_run) {
  TempDir dir;
  Outcome outcome;
  const int descriptors = open_descriptors();
  {
    // Where the program works: the ticket file and the store opened as the
    // program opens it lie in the working directory.
    InDirectory here(dir.path());
    Run run{dir, nullptr, "", "", ""};
    path.prepare(run);
    if (run.store) run.seen = dump(run.store->head());
    outcome.before = snapshot(dir, path.writes);
    FaultEnv faults;
    if (at > 0) faults.fail_at(at, error);
    testing::internal::CaptureStderr();
    {
      ScopedEnv in_place(faults);
      outcome.told = path.act(run);
    }
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.fired = faults.fired();
    if (outcome.fired) {
      run.failed_call = faults.log()[static_cast<std::size_t>(at - 1)];
      run.failed_error = error;
      const std::vector<Call>& log = faults.log();
      run.failed_later = static_cast<int>(std::count(log.begin() + at, log.end(), run.failed_call));
    }
    outcome.log = faults.log();
    outcome.after = snapshot(dir, path.writes);
    if (path.check) path.check(run, outcome.told);
    after_run(run);
  }
  current_client.clear();
  currentwindow = main_menu;
  EXPECT_EQ(open_descriptors(), descriptors) << "no descriptor is left open";
  return outcome;
}

void walk(const Path& path) {
  if (path.database) PgServer::shared();
  Outcome clean = run_once(path, 0, 0, [](Run&) {});
  ASSERT_TRUE(clean.told.done) << path.name << " must succeed without a fault: " << clean.told.what << "\n"
                               << clean.err;
  ASSERT_EQ(clean.err, "");
  const Files& made = clean.after;
  const std::vector<Call> calls = clean.log;
  ASSERT_FALSE(calls.empty());
  int cases = 0;
  for (long at = 1; at <= static_cast<long>(calls.size()); ++at) {
    const Call call = calls[static_cast<std::size_t>(at - 1)];
    for (int error : errors_of(call)) {
      ++cases;
      const std::string fault = std::string(path.name) + ": call " + std::to_string(at) + " (" + call_name(call) +
                                ") failing with " + (error == 0 ? "a short count" : std::strerror(error));
      SCOPED_TRACE(fault);
      Outcome o = run_once(path, at, error, [&](Run& run) {
        // A temporary file is left only where its own removal failed; the
        // next save under the lock takes it away.
        const bool removal_failed = call == Call::kUnlink || call == Call::kUnlinkat;
        if (!removal_failed) {
          EXPECT_EQ(temporaries(run.dir), std::vector<std::string>()) << "no temporary left";
        }
        EXPECT_TRUE(lock_is_free(run.dir)) << "the lock is let go";
        if (path.again) path.again(run);
        EXPECT_EQ(temporaries(run.dir), std::vector<std::string>()) << "none left after the next change";
      });
      auto settled = [&](const std::string& bytes) { return path.settled ? path.settled(bytes) : bytes; };
      for (const auto& [name, bytes] : o.after) {
        const bool as_before = bytes == o.before.at(name), as_made = settled(bytes) == settled(made.at(name));
        EXPECT_TRUE(as_before || as_made) << name << " is neither what it was nor what the path makes it:\n" << bytes;
        if (o.told.done) {
          EXPECT_TRUE(as_made) << name << ": told " << o.told.what << ", but it is not stored";
        }
        if (!o.told.done) {
          EXPECT_TRUE(as_before) << name << ": told " << o.told.what << ", but it changed";
        }
      }
      // An EINTR is retried, never reported.
      if (error == EINTR && o.fired) {
        EXPECT_TRUE(o.told.done) << "told " << o.told.what << "\n" << o.err;
      }
      if (!o.told.done) {
        EXPECT_NE(o.err, "") << "the reason is said";
      }
      for (const std::string& line : lines_of(o.err))
        EXPECT_EQ(line.rfind("zandorik: ", 0), 0u) << "one line of the program's: " << line;
    }
  }
  testing::Test::RecordProperty("cases", cases);
  std::printf("%s: %zu calls, %d cases\n", path.name, calls.size(), cases);
}

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class FaultAtEveryCall : public testing::TestWithParam<Path> {};

TEST_P(FaultAtEveryCall, LeavesTheFilesWholeAndTellsTheTruth) { walk(GetParam()); }

std::vector<Path> every_path() {
  std::vector<Path> paths = users_file_paths();
  paths.push_back(ticket_path());
  for (Path& p : transfer_paths()) paths.push_back(p);
  return paths;
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultAtEveryCall, testing::ValuesIn(every_path()),
                         [](const testing::TestParamInfo<Path>& param) { return std::string(param.param.name); });

}  // namespace
