// Paths as text: what the operating system calls a name's last part and its
// folder, without asking the file system.
#pragma once

#include <string>

// The last part of path: "users.txt" for "/srv/agency/users.txt".
std::string base_name(const std::string& path);
// The folder path lies in: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);
