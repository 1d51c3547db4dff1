/*
 * Gives a test its own directory on disk and clears it away afterwards. The constructor makes it
 * under a unique name and keeps the path, which the other calls join their file names to; the
 * destructor walks the tree and deletes what it finds. Failing to create or write throws, while
 * reading or listing something absent gives an empty result.
 */
#include "temp_dir.h"

#include <cstring>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::chmod(path, 0700);
  return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zandorik-test-XXXXXX";
  // mkdtemp overwrites the trailing X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  ::chmod(path_.c_str(), 0700);
  // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
  // the walk from following symbolic links out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file(name));
}

std::string TempDir::read(const std::string& name) const { return slurp(file(name)); }

std::string TempDir::slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::set<std::string> TempDir::entries(const std::string& folder) const {
  std::set<std::string> names;
  DIR* d = opendir(file(folder).c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    // Hidden ones too: the program's temporary files are.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(d);
  return names;
}

bool TempDir::exists(const std::string& name) const {
  struct stat info;
  return ::lstat(file(name).c_str(), &info) == 0;
}
