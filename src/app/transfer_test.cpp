// The import of a file that another hand rewrites in place while it is
// read: what was read is no version of the file, and nothing of it goes in.
#include "app/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "os/fault_env.h"
#include "pg_server.h"
#include "stores/database/database_store.h"
#include "temp_dir.h"

namespace {

// Passes every call on, and changes the file at path, as an editor that
// saves in place would, right after the first read of it has been answered.
class RewritingEnv : public FaultEnv {
 public:
  RewritingEnv(std::string path, std::function<void()> rewrite)
      : path_(std::move(path)), rewrite_(std::move(rewrite)) {}

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FaultEnv::open(path, flags, mode);
    if (fd >= 0 && path_ == path) fd_ = fd;
    return fd;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = FaultEnv::read(fd, buffer, size);
    if (fd == fd_ && n > 0 && !rewritten_) {
      rewritten_ = true;
      rewrite_();
    }
    return n;
  }
  bool rewritten() const { return rewritten_; }

 private:
  const std::string path_;
  const std::function<void()> rewrite_;
  int fd_ = -1;
  bool rewritten_ = false;
};

TEST(Import, AFileRewrittenInPlaceWhileItIsReadIsRefused) {
  TempDir dir;
  const std::string path = dir.file("old.txt");
  // Longer than one read, so that a file cut short shows too.
  std::string accounts;
  for (int i = 0; i < 3000; ++i) accounts += "u" + std::to_string(i) + " " + kDummyToken + " N/A 0.000000 0\n";
  const struct {
    const char* what;
    std::string now;  // what the file holds once rewritten
  } cases[] = {
      {"longer", accounts + "late " + kDummyToken + " N/A 0.000000 0\n"},
      {"shorter", accounts.substr(0, accounts.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("old.txt", accounts);
    const std::string conninfo = PgServer::shared().fresh_database();
    DatabaseStore database(conninfo);
    ASSERT_TRUE(database.open());
    // In place: the same file, truncated and written anew.
    RewritingEnv rewriting(path, [&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.now.data(), c.now.size()), static_cast<ssize_t>(c.now.size()));
      ::close(fd);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool imported = false;
    {
      ScopedEnv scoped(rewriting);
      imported = import_file(database, path);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rewriting.rewritten()) << "the file was never read";
    EXPECT_FALSE(imported);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "zandorik: cannot read " + path + " (it changed while it was read); nothing was imported\n");
    EXPECT_EQ(run_sql(conninfo, "SELECT count(*) FROM zandorik_accounts"), "0");
  }
}

}  // namespace
