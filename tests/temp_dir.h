// A scoped temporary directory for tests: made fresh, removed with all it
// holds when the test ends.
#pragma once

#include <set>
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a file name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes name with exactly these bytes.
  void write(const std::string& name, const std::string& bytes) const;
  // The bytes of name; empty when it does not exist.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The names in the folder of that name here (the directory itself by
  // default), those that begin with a dot left out.
  std::set<std::string> entries(const std::string& folder = ".") const;
  // The bytes of any file; empty when it does not exist.
  static std::string slurp(const std::string& path);

 private:
  std::string path_;
};
