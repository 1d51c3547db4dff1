// The failed logins of the users file's accounts, kept in a small file
// beside it ("users.failures" beside "users.txt"), so that users.txt keeps
// its format and every program on the machine sees the same counts. One
// line an account that has failed in a row: "name count seconds", seconds
// the time of its last failure since the epoch. Written only under
// users.txt's lock, crash-safe, as users.txt is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FailuresFile {
 public:
  // The failures of the users file at users_path, the file itself and not
  // a link to it.
  explicit FailuresFile(const std::string& users_path);

  // Reads the file; a missing one holds no failures. false, with why, when
  // it exists but cannot be read whole.
  bool read(std::string& why);
  // The count of name and the time of its last failure; count 0 when none.
  void get(std::string_view name, int64_t& count, int64_t& last) const;
  // Sets name's count and time, or forgets name for a count of 0. Whether
  // anything changed.
  bool set(std::string_view name, int64_t count, int64_t last);
  // Whether set() changed anything since the file was read.
  bool changed() const { return changed_; }
  // Calls each with every account's count and time.
  template <class Each>
  void for_each(Each each) const {
    for (const Line& line : lines_)
      if (line.kept.empty()) each(line.count, line.last);
  }
  // Replaces the file with what was read and set, crash-safe. A file made
  // here takes the owner and mode of the users file as its lock does; one
  // that is there keeps its own. false, with why, when it is not stored.
  // REQUIRES: the users file's lock is held.
  bool write(std::string& why);

  const std::string& path() const { return path_; }

 private:
  struct Line {
    std::string name;
    int64_t count = 0;
    int64_t last = 0;
    // A line that does not read as one, kept as it is and written back:
    // a file this program cannot read is never thrown away.
    std::string kept;
  };
  // Makes the file, empty, with the users file's owner and mode.
  bool make(std::string& why);

  std::string users_path_;
  std::string path_;
  std::vector<Line> lines_;
  bool changed_ = false;
};
