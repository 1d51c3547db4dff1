// The inline coverage counters of the whole fuzz binary, so that a forked
// child's coverage can be carried back to the fuzzer in the parent.
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t* coverage_counters();
std::size_t coverage_counter_count();
