// Crash-safe replacement of a whole file: the new contents go to a temporary
// file in the same directory, reach the disk, and are renamed over the old
// file, so a crash at any moment leaves either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/file_identity.h"
#include "os/signal_hold.h"

class AtomicFile {
 public:
  // How soon the contents come, which decides how the signals a person
  // sends are met.
  enum class Contents {
    // All at hand, as a list in memory: the signals are held off from the
    // start to the end of commit(). Other replacements of the same path are
    // the caller's to keep away (the users file's lock) or harmless (the
    // last rename of a ticket wins).
    kAtHand,
    // Slow to come, as rows from a server: the temporary file is locked
    // while it lives, so that remove_abandoned() in another program leaves
    // it alone; the signals are held over commit() alone, and one that ends
    // the program before takes the temporary file with it.
    kSlowToCome,
  };

  // Starts a replacement of path. A file that does not exist yet is created
  // with new_file_mode; an existing file keeps its mode, its access ACL and
  // its group, and its owner only where this user may give files away, as
  // root may (take_acl_of keeps the old owner's access otherwise). With
  // kAtHand, from here to the end of commit(), or of the abandoned
  // replacement, the signals a person sends are held off, so that no
  // half-made file is left behind.
  // REQUIRES: no other kSlowToCome replacement lives in this program.
  AtomicFile(const std::string& path, mode_t new_file_mode, Contents contents = Contents::kAtHand);
  // Abandons the replacement unless commit() succeeded: the old file stays.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Queues bytes for the new file; failures are kept for commit() to report.
  void append(std::string_view bytes);

  // Writes out, syncs, and renames over the old file. On failure the old file
  // is untouched and error() says why. A directory that cannot be flushed
  // after the rename is said on standard error; the new file stands.
  bool commit();
  // As commit(), but first, when the new file is on the disk and just before
  // the rename, asks still_wanted whether the replacement still stands: when
  // it gives false, with why, nothing is renamed and error() is why.
  bool commit(const std::function<bool(std::string& why)>& still_wanted);

  const std::string& error() const { return error_; }
  // The new file as it is now, before commit(): its device and inode are
  // the ones the rename puts in place. !exists when it cannot be learnt.
  FileIdentity temporary() const;
  // The new file as it was put in place, once commit() has succeeded;
  // !exists where that could not be learnt.
  const FileIdentity& written() const { return put_in_place_; }

  // Removes the temporary files that replacements of path killed before
  // they finished have left beside it, and nothing else: only names made as
  // temporary_prefix(path) makes them, and none that a living kSlowToCome
  // replacement holds (each keeps a lock on its own while it lives, which
  // the kernel lets go when the program ends in any way). Safe while other
  // programs replace path standalone; with kAtHand under a lock, only under that lock.
  static void remove_abandoned(const std::string& path);
  // Where the temporary files of path lie: hidden, beside it, the program's
  // name in them, so that no name a person gives is taken for one:
  // "dir/.users.txt.zandorik-tmp-" and six letters or digits.
  static std::string temporary_prefix(const std::string& path);

 private:
  void flush_buffer();
  void write_out(std::string_view bytes);
  void fail(const char* what);
  // kSlowToCome: lets the signals a person sends remove the temporary file
  // before they end the program, or no longer.
  void settle_mode(mode_t new_file_mode);
  void arm();
  void disarm();

  std::optional<SignalHold> hold_;
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool armed_ = false;
  int lock_fd_ = -1;  // kSlowToCome: holds the temporary file's lock up to the rename
  bool committed_ = false;
  std::string buffer_;
  std::string error_;
  FileIdentity put_in_place_;
  off_t written_ = 0;         // bytes written to the temporary file
  off_t writeback_from_ = 0;  // where the writeback not yet started begins
};
