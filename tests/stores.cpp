#include "stores.h"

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
  RunOptions options() const override { return RunOptions(); }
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
