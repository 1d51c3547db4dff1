#include "os/memory.h"

#include <gtest/gtest.h>

namespace {

TEST(Memory, MemAvailableIsReadInBytes) {
  const struct {
    const char* what;
    std::string meminfo;
    std::uint64_t bytes;
  } cases[] = {
      {"as the kernel writes it",
       "MemTotal:       32780532 kB\nMemFree:         1234567 kB\nMemAvailable:   23824444 kB\nBuffers: 1 kB\n",
       23824444ull * 1024},
      {"on the last line, without a line break", "MemFree: 5 kB\nMemAvailable: 7 kB", 7 * 1024},
      {"none at all: an old kernel", "MemTotal: 100 kB\nMemFree: 50 kB\n", 0},
      {"a line that only begins alike", "MemAvailableX: 9 kB\n", 0},
      {"no figure", "MemAvailable:  kB\n", 0},
      {"no unit", "MemAvailable: 12\n", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_available_in(c.meminfo), c.bytes) << c.what;
}

TEST(Memory, ThisMachineHasSomeFree) {
  // The tests run on Linux, where the figure is always there.
  EXPECT_GT(memory_available(), 0u);
}

}  // namespace
