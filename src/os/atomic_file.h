// Crash-safe replacement of a whole file: the new contents go to a temporary
// file in the same directory, reach the disk, and are renamed over the old
// file, so a crash at any moment leaves either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

class AtomicFile {
 public:
  // Starts a replacement of path. A file that does not exist yet is created
  // with new_file_mode; an existing file keeps its mode, owner and group
  // (the owner only where this user may give files away, as root may).
  AtomicFile(const std::string& path, mode_t new_file_mode);
  // Abandons the replacement unless commit() succeeded: the old file stays.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Queues bytes for the new file; failures are kept for commit() to report.
  void append(std::string_view bytes);

  // Writes out, syncs, and renames over the old file. On failure the old file
  // is untouched and error() says why.
  bool commit();

  const std::string& error() const { return error_; }

  // Removes the temporary files that replacements of path killed before
  // they finished have left beside it. Only safe while no other program
  // can be replacing path, as under the users file's lock.
  static void remove_leftovers(const std::string& path);

 private:
  void flush_buffer();
  void write_out(std::string_view bytes);
  void fail(const char* what);

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
  std::string error_;
  off_t written_ = 0;         // bytes written to the temporary file
  off_t writeback_from_ = 0;  // where the writeback not yet started begins
};
