/*
 * Splits a path at its last "/", so a trailing slash counts: "a/b/" gives an empty base name and
 * the folder "a/b".
 */
#include "os/path.h"

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The general case below would give an empty string here.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
