/*
 * Finds the memory left as the smallest of the figures that can be read. memory_available() reads
 * the /proc and control group files and hands their texts to parsers that open nothing themselves,
 * so these run on sample texts as well. mem_available_in() gives 0 for a figure it cannot read,
 * while cgroup_memory_left() says so by its return value, since there 0 bytes left is a real
 * answer.
 */
#include "os/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

// Where the search for the smallest figure starts, and what a byte count too large for 64 bits is
// cut to.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Version 1 writes "no limit" as the largest page-aligned signed figure;
// anything from here on is no limit a machine could meet.
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 62;

// A file that cannot be opened gives an empty text, which the parsers take as no figure. Read to
// its end, not by its size, as files under /proc report a size of 0.
std::string contents_of(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A whole decimal figure with nothing but blanks after it.
bool read_figure(std::string_view text, std::uint64_t& value) {
  // strtoull needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* after = nullptr;
  // strtoull would skip blanks and accept a sign, turning "-1" into the largest figure, so the
  // first character has to be a digit.
  if (copy.empty() || copy[0] < '0' || copy[0] > '9') return false;
  const unsigned long long figure = std::strtoull(copy.c_str(), &after, 10);
  for (; *after != '\0'; ++after)
    if (*after != '\n' && *after != ' ') return false;
  value = figure;
  return true;
}

// The program's own size, in bytes, as its address-space limit counts it.
std::uint64_t address_space_in_use() {
  // The first figure of statm is the total size in pages. On failure the 0 returned makes
  // memory_available() count the whole address-space limit as left.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  return read && page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
}

// The group's folder under root and each folder above it, up to root.
void add_groups(std::vector<CgroupMemoryFiles>& files, const std::string& root, std::string_view path,
                const char* limit, const char* usage) {
  // With root "/sys/fs/cgroup" and path "/a/b" this lists the folders "/a/b" and "/a" under root,
  // then root itself; path "/" loses its slash and gives root alone.
  std::string dir = root + std::string(path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (;;) {
    files.push_back({dir + "/" + limit, dir + "/" + usage});
    // Checked after the push, so that root is listed too. The path has to begin with "/", or the
    // erase below could cut into root.
    if (dir.size() <= root.size()) break;
    dir.erase(dir.rfind('/'));
  }
}

}  // namespace

std::uint64_t mem_available_in(std::string_view meminfo) {
  const std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    // Past the line break; after a last line without one, this lies beyond the end and stops the
    // loop.
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    // "MemAvailable:   23824444 kB"
    const std::string rest(line.substr(key.size()));
    char* after = nullptr;
    const unsigned long long kib = std::strtoull(rest.c_str(), &after, 10);
    if (after == rest.c_str() || std::string_view(after).find("kB") == std::string_view::npos) return 0;
    // Checked before multiplying, which would wrap round to a small figure.
    if (kib > kMax / 1024) return kMax;
    return kib * 1024;
  }
  return 0;
}

std::vector<CgroupMemoryFiles> cgroup_memory_files(std::string_view proc_self_cgroup) {
  // Kept apart so that version 2 comes first whatever the order of the lines.
  std::vector<CgroupMemoryFiles> v2, v1;
  for (std::size_t at = 0; at < proc_self_cgroup.size();) {
    std::size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    // "hierarchy:controllers:path", the path from the root of its hierarchy.
    const std::string_view line = proc_self_cgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    // Without a first colon, first + 1 would wrap to 0 and search the line from its start.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // All that follows the second colon, so a path may hold colons of its own.
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    if (hierarchy == "0" && controllers.empty()) {
      add_groups(v2, "/sys/fs/cgroup", path, "memory.max", "memory.current");
      continue;
    }
    // Compares whole names between commas: "cpuset,memory" matches at its second name, "memoryx"
    // not at all.
    for (std::size_t c = 0; c <= controllers.size();) {
      std::size_t comma = controllers.find(',', c);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(c, comma - c) == "memory")
        add_groups(v1, "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes");
      c = comma + 1;
    }
  }
  v2.insert(v2.end(), v1.begin(), v1.end());
  return v2;
}

bool cgroup_memory_left(std::string_view limit, std::string_view usage, std::uint64_t& left) {
  std::uint64_t most = 0, used = 0;
  // "max" fails as a figure, and version 1's 9223372036854771712 lies above 2^62, so both count as
  // no limit.
  if (!read_figure(limit, most) || most >= kNoLimitFrom || !read_figure(usage, used)) return false;
  // Use can exceed the limit, and the unsigned difference would then wrap to a huge figure.
  left = most > used ? most - used : 0;
  return true;
}

std::uint64_t memory_available() {
  std::uint64_t available = kMax;
  bool known = false;
  auto at_most = [&](std::uint64_t left) {
    available = std::min(available, left);
    known = true;
  };
  // A 0 here means unread, and must not pull the smallest figure down to 0.
  if (std::uint64_t free = mem_available_in(contents_of("/proc/meminfo")); free != 0) at_most(free);
  // In a container, MemAvailable is the host's; the group's limit is what
  // the kernel holds this program to.
  for (const CgroupMemoryFiles& group : cgroup_memory_files(contents_of("/proc/self/cgroup"))) {
    std::uint64_t left = 0;
    // Files that are missing read as empty texts and are passed over here; a group at its limit
    // does count, with 0.
    if (cgroup_memory_left(contents_of(group.limit), contents_of(group.usage), left)) at_most(left);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = address_space_in_use();
    at_most(limit.rlim_cur > used ? limit.rlim_cur - used : 0);
  }
  // Tells "nothing could be read" from a real smallest figure, as kMax must not reach the caller
  // merely because every source failed.
  return known ? available : 0;
}
