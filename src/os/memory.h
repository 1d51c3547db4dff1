// How much memory this program may still take: what the machine has free,
// and what its own address-space limit leaves.
#pragma once

#include <cstdint>
#include <string_view>

// The MemAvailable figure of a /proc/meminfo text, in bytes; 0 when the text
// holds none that reads.
std::uint64_t mem_available_in(std::string_view meminfo);

// The bytes this program may still allocate: the machine's MemAvailable, or
// less when the program's address-space limit leaves less. 0 when neither
// can be read, so that a caller that must not exhaust the machine takes the
// least.
std::uint64_t memory_available();
