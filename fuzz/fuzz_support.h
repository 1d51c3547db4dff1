// Small helpers shared by the fuzz targets.
#pragma once

#include <string>

#include "accounts/userprofile.h"

// A fresh private directory, on tmpfs where there is one so that the saves'
// syncs cost nothing; removed with all it holds by remove_tree.
std::string make_scratch_dir();
void remove_tree(const std::string& dir);

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Ends the fuzzing run with a report when a property does not hold.
[[noreturn]] void fail(const std::string& what);
