/*
 * Runs the parsers of os/memory.h over tables of sample texts, then asks the running machine once.
 * A failing case is named by its what text or, for the limits, by the limit and usage it was
 * given. No sample needs a control group or a particular kernel, as the parsers work on text
 * alone.
 */
#include "os/memory.h"

#include <gtest/gtest.h>

namespace {

TEST(Memory, MemAvailableIsReadInBytes) {
  // The refused texts expect 0, the same as a text without the line, because the function has no
  // other way to say that it found nothing.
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

// Every group from the program's own up to the root holds it to its limit.
TEST(Memory, TheControlGroupsWhoseLimitsHold) {
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/memory";
  // The pair of files expected in one folder, under the names of either version.
  auto both = [](const std::string& dir, bool version_2) {
    return version_2 ? CgroupMemoryFiles{dir + "/memory.max", dir + "/memory.current"}
                     : CgroupMemoryFiles{dir + "/memory.limit_in_bytes", dir + "/memory.usage_in_bytes"};
  };
  // The order of files counts: each group stands before the one above it, and version 2 before
  // version 1, even where the text names version 2 last, as in the third case.
  const struct {
    const char* what;
    std::string text;
    std::vector<CgroupMemoryFiles> files;
  } cases[] = {
      {"version 2, a service's group",
       "0::/system.slice/agency.service\n",
       {both(v2 + "/system.slice/agency.service", true), both(v2 + "/system.slice", true), both(v2, true)}},
      {"version 2, the root of a container's namespace", "0::/\n", {both(v2, true)}},
      {"version 1, memory among others",
       "9:name=systemd:/\n4:memory:/process_api/2d20\n3:cpu,cpuacct:/x\n0::/\n",
       {both(v2, true), both(v1 + "/process_api/2d20", false), both(v1 + "/process_api", false), both(v1, false)}},
      {"version 1, memory in a list", "5:cpuset,memory:/a\n", {both(v1 + "/a", false), both(v1, false)}},
      {"a controller that only begins alike", "5:memoryx:/a\n", {}},
      {"a path that is not from the root", "0::a/b\n", {}},
      {"a damaged line", "garbage\n0:\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    const std::vector<CgroupMemoryFiles> files = cgroup_memory_files(c.text);
    // Stops the test here on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(files.size(), c.files.size()) << c.what;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].limit, c.files[i].limit) << c.what;
      EXPECT_EQ(files[i].usage, c.files[i].usage) << c.what;
    }
  }
}

TEST(Memory, WhatAControlGroupsLimitLeaves) {
  // In the first case 536870912 - 134217728 leaves 402653184; in the second the use is above the
  // limit, which is still a limit, with 0 left. A negative figure or one with letters after it
  // does not read, so limited is false.
  const struct {
    const char* limit;
    const char* usage;
    bool limited;
    std::uint64_t left;
  } cases[] = {
      {"536870912\n", "134217728\n", true, 402653184},
      {"536870912\n", "600000000\n", true, 0},             // over its limit: reclaiming
      {"max\n", "134217728\n", false, 0},                  // version 2 without a limit
      {"9223372036854771712\n", "240701440\n", false, 0},  // version 1 without one
      {"", "", false, 0},                                  // no such files
      {"536870912\n", "", false, 0},
      {"-1\n", "5\n", false, 0},
      {"12x\n", "5\n", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t left = 0;
    EXPECT_EQ(cgroup_memory_left(c.limit, c.usage, left), c.limited) << c.limit << " over " << c.usage;
    // Without a limit the function leaves left as it was, so there is nothing to compare.
    if (c.limited) {
      EXPECT_EQ(left, c.left) << c.limit << " over " << c.usage;
    }
  }
}

// The exact figure changes from moment to moment, so only 0 is ruled out, which would also mean
// that no source could be read.
TEST(Memory, ThisMachineHasSomeFree) {
  // The tests run on Linux, where the figure is always there.
  EXPECT_GT(memory_available(), 0u);
}

}  // namespace
