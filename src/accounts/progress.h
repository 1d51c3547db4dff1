// How a long task shows how far it has come, without knowing where that is
// shown: the program hands the console's progress line to the stores.
#pragma once

#include <cstddef>
#include <functional>

// Called with done == 0 when the task starts, now and then with what it does
// and how many of total are done, and once more with done == total when it
// ends.
using ProgressReport = std::function<void(const char* what, std::size_t done, std::size_t total)>;
