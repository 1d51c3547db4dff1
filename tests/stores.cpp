#include "stores.h"

#include <map>
#include <sstream>
#include <stdexcept>

#include "pg_server.h"
#include "temp_dir.h"

namespace {

class FileTestStore : public TestStore {
 public:
  const char* name() const override { return "users file"; }
  void seed(const TempDir& dir, const std::string& users) override {
    if (!users.empty()) dir.write("users.txt", users);
  }
  std::string contents(const TempDir& dir) override { return dir.read("users.txt"); }
  std::string failure_counts(const TempDir& dir) override {
    std::map<std::string, std::string> counts;
    for (const Failure& f : failures_of(dir)) counts[f.name] = f.count;
    std::string text;
    for (const auto& [name, count] : counts) text += name + " " + count + "\n";
    return text;
  }
  void age_failures(const TempDir& dir, const std::string& name, int seconds) override {
    std::string text;
    for (const Failure& f : failures_of(dir))
      text += f.name + " " + f.count + " " + std::to_string(std::stoll(f.last) - (f.name == name ? seconds : 0)) + "\n";
    dir.write("users.failures", text);
  }
  RunOptions options() const override { return RunOptions(); }

 private:
  struct Failure {
    std::string name, count, last;
  };
  static std::vector<Failure> failures_of(const TempDir& dir) {
    std::vector<Failure> failures;
    if (!dir.exists("users.failures")) return failures;
    std::istringstream lines(dir.read("users.failures"));
    for (Failure f; lines >> f.name >> f.count >> f.last;) failures.push_back(f);
    return failures;
  }
};

class DatabaseTestStore : public TestStore {
 public:
  const char* name() const override { return "database"; }
  void seed(const TempDir& dir, const std::string& users) override {
    conninfo_ = PgServer::shared().fresh_database();
    if (users.empty()) return;
    dir.write(".seed.txt", users);
    RunOptions import = options();
    import.arguments = {"--import", dir.file(".seed.txt")};
    RunResult r = run_program(dir.path(), "", import);
    if (r.exit_status != 0) throw std::runtime_error("the import failed: " + r.err);
  }
  std::string contents(const TempDir& dir) override {
    RunOptions exported = options();
    exported.arguments = {"--export", dir.file(".contents.txt")};
    RunResult r = run_program(dir.path(), "", exported);
    if (r.exit_status != 0) throw std::runtime_error("the export failed: " + r.err);
    return dir.read(".contents.txt");
  }
  std::string failure_counts(const TempDir&) override {
    const std::string rows = run_sql(
        conninfo_, "SELECT string_agg(name || ' ' || failures, E'\\n' ORDER BY name) FROM zandorik_login_failures");
    return rows.empty() ? rows : rows + "\n";
  }
  void age_failures(const TempDir&, const std::string& name, int seconds) override {
    run_sql(conninfo_, "UPDATE zandorik_login_failures SET last_failure = last_failure - interval '" +
                           std::to_string(seconds) + " seconds' WHERE name = '" + name + "'");
  }
  RunOptions options() const override { return with_database(conninfo_); }

 private:
  std::string conninfo_;
};

}  // namespace

std::unique_ptr<TestStore> file_store() { return std::make_unique<FileTestStore>(); }
std::unique_ptr<TestStore> database_store() { return std::make_unique<DatabaseTestStore>(); }

std::vector<std::unique_ptr<TestStore>> both_stores() {
  std::vector<std::unique_ptr<TestStore>> stores;
  stores.push_back(file_store());
  stores.push_back(database_store());
  return stores;
}
