#include "os/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

// The program's own size, in bytes, as its address-space limit counts it.
std::uint64_t address_space_in_use() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  return read && page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

std::uint64_t mem_available_in(std::string_view meminfo) {
  const std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    // "MemAvailable:   23824444 kB"
    const std::string rest(line.substr(key.size()));
    char* after = nullptr;
    const unsigned long long kib = std::strtoull(rest.c_str(), &after, 10);
    if (after == rest.c_str() || std::string_view(after).find("kB") == std::string_view::npos) return 0;
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
    return kib * 1024;
  }
  return 0;
}

std::uint64_t memory_available() {
  std::ifstream file("/proc/meminfo");
  const std::string meminfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint64_t available = mem_available_in(meminfo);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = address_space_in_use();
    const std::uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    available = available == 0 ? left : std::min(available, left);
  }
  return available;
}
