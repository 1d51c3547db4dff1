// How much memory this program may still take: what the machine has free,
// what its control group's limit leaves, and what its own address-space
// limit leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The MemAvailable figure of a /proc/meminfo text, in bytes; 0 when the text
// holds none that reads.
std::uint64_t mem_available_in(std::string_view meminfo);

// Where a control group keeps its memory limit and what it uses now.
struct CgroupMemoryFiles {
  std::string limit;
  std::string usage;
};

// The memory files of the control group that a /proc/self/cgroup text names
// and of every group above it, whose limits hold too; those of version 2
// first, then those of version 1. Files that do not exist are for the
// caller to pass over.
std::vector<CgroupMemoryFiles> cgroup_memory_files(std::string_view proc_self_cgroup);

// The bytes a limit leaves over a use, from the texts of a control group's
// files; false when there is no limit ("max", or version 1's huge figure)
// or the texts do not read.
bool cgroup_memory_left(std::string_view limit, std::string_view usage, std::uint64_t& left);

// The bytes this program may still allocate: the machine's MemAvailable, or
// less where a control group's limit or the program's address-space limit
// leaves less. 0 when none can be read, so that a caller that must not
// exhaust the machine takes the least.
std::uint64_t memory_available();
