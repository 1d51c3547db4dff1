#include "stores/users_file/login_failures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "os/atomic_file.h"
#include "os/env.h"
#include "os/file_identity.h"
#include "os/path.h"
#include "stores/users_file/users_lock.h"

namespace {

// "users.failures" for "users.txt"; a users file of another name gets the
// suffix after its whole name.
std::string failures_path_of(const std::string& users_path) {
  const std::string suffix = ".txt";
  std::string base = users_path;
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  return base + ".failures";
}

bool parse_number(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

FailuresFile::FailuresFile(const std::string& users_path)
    : users_path_(users_path), path_(failures_path_of(users_path)) {}

bool FailuresFile::read(std::string& why) {
  lines_.clear();
  changed_ = false;
  const int fd = open_retrying(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    why = "cannot open " + base_name(path_) + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n < 0) {
      why = "cannot read " + base_name(path_) + ": " + std::strerror(errno);
      env().close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  env().close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    Line parsed;
    const std::size_t first = line.find(' '),
                      second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos ||
        !parse_number(line.substr(first + 1, second - first - 1), parsed.count) ||
        !parse_number(line.substr(second + 1), parsed.last) || parsed.count == 0) {
      if (!line.empty()) parsed.kept = std::string(line);
      if (!parsed.kept.empty()) lines_.push_back(parsed);
      continue;
    }
    parsed.name = std::string(line.substr(0, first));
    lines_.push_back(parsed);
  }
  return true;
}

void FailuresFile::get(std::string_view name, int64_t& count, int64_t& last) const {
  count = 0;
  last = 0;
  for (const Line& line : lines_) {
    if (!line.kept.empty() || line.name != name) continue;
    count = line.count;
    last = line.last;
    return;
  }
}

bool FailuresFile::set(std::string_view name, int64_t count, int64_t last) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (!it->kept.empty() || it->name != name) continue;
    if (count == 0) {
      lines_.erase(it);
    } else {
      it->count = count;
      it->last = last;
    }
    changed_ = true;
    return true;
  }
  if (count == 0) return false;
  changed_ = true;
  Line line;
  line.name = std::string(name);
  line.count = count;
  line.last = last;
  lines_.push_back(line);
  return true;
}

bool FailuresFile::make(std::string& why) {
  const int fd = open_retrying(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    why = "cannot create " + base_name(path_) + ": " + std::strerror(errno);
    return false;
  }
  // As the lock file: whoever may change the users file may change this.
  follow_users_file(fd, users_path_, path_);
  env().close(fd);
  return true;
}

bool FailuresFile::write(std::string& why) {
  // A replacement keeps the mode and owner of the file it replaces: made
  // first, the file then has those the users file gives it.
  if (!make(why)) return false;
  AtomicFile file(path_, private_or_shared_mode(directory_of(path_)));
  char numbers[64];
  for (const Line& line : lines_) {
    if (!line.kept.empty()) {
      file.append(line.kept);
    } else {
      file.append(line.name);
      std::snprintf(numbers, sizeof numbers, " %" PRId64 " %" PRId64, line.count, line.last);
      file.append(numbers);
    }
    file.append("\n");
  }
  if (file.commit()) return true;
  why = file.error();
  return false;
}
