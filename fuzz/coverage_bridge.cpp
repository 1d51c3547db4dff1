// Built without coverage instrumentation: an instrumented file that names
// these linker-made symbols itself keeps the fuzzer from finding its counters.
#include "coverage_bridge.h"

extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

uint8_t* coverage_counters() { return __start___sancov_cntrs; }

std::size_t coverage_counter_count() {
  if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs <= __start___sancov_cntrs) return 0;
  return static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}
