#include "os/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/env.h"
#include "os/file_identity.h"
#include "os/path.h"
#include "os/warn.h"

namespace {

constexpr std::size_t kFlushAt = 1 << 16;
// How much is written before the disk is asked to start on it, so that the
// fsync at the end waits for the last few MiB rather than the whole file.
constexpr off_t kStartWritebackAt = 8 << 20;

// The signals that end a program at a person's word, and what they did
// before a kSlowToCome replacement took them.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_before[sizeof kEndingSignals / sizeof kEndingSignals[0]];
bool g_taken[sizeof kEndingSignals / sizeof kEndingSignals[0]];
// The temporary file such a signal removes; a copy, since the handler may
// touch nothing that could be in the middle of a change.
char g_doomed[PATH_MAX];

void remove_then_end(int sig) {
  // Straight to the kernel: a signal handler may call nothing else.
  ::unlink(g_doomed);
  // SA_RESETHAND gave the signal its default action back; raised again, it
  // ends the program as soon as this returns.
  ::raise(sig);
}

}  // namespace

std::string AtomicFile::temporary_prefix(const std::string& path) {
  std::string dir;
  if (path.find('/') != std::string::npos) dir = directory_of(path);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "." + base_name(path) + ".zandorik-tmp-";
}

AtomicFile::AtomicFile(const std::string& path, mode_t new_file_mode, Contents contents) : path_(path) {
  // Held from the start either way, so that no signal falls between the
  // file's making and the handlers' knowing it.
  hold_.emplace();
  const std::string pattern = temporary_prefix(path) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp makes the file readable by its owner alone, so nothing is exposed
  // before the mode is settled.
  do {
    fd_ = env().mkstemp(name.data());
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    fail("cannot create a temporary file");
    // Nothing to leave behind, and a slow caller must stay stoppable.
    if (contents == Contents::kSlowToCome) hold_.reset();
    return;
  }
  temp_path_ = name.data();
  if (contents == Contents::kSlowToCome) {
    // Marks the file as in use for remove_abandoned() in other programs, up
    // to the rename: the lock lives as long as one descriptor of it does.
    // One that cannot be taken only leaves the file open to such a removal,
    // which commit() would then report.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (lock_retrying(fd_, F_OFD_SETLK, &whole) == 0) lock_fd_ = env().fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    arm();
  }
  settle_mode(new_file_mode);
  // The signals now remove the file before they end the program.
  if (armed_) hold_.reset();
}

void AtomicFile::settle_mode(mode_t new_file_mode) {
  struct stat old;
  if (env().stat(path_.c_str(), &old) != 0) {
    // A file that is there but cannot be looked at must not lose its mode
    // and its ACL to a new file's.
    if (errno != ENOENT) {
      fail("cannot look at the file");
      return;
    }
    if (env().fchmod(fd_, new_file_mode) != 0) fail("cannot set the file mode");
    return;
  }
  // A save as root over another user's file must leave it theirs.
  take_owner_of(fd_, old);
  if (env().fchmod(fd_, old.st_mode & 07777) != 0) {
    fail("cannot set the file mode");
    return;
  }
  // Those whom an ACL lets use the file keep it, as with cp -p: a save
  // without it would lock them out.
  if (const char* failed = take_acl_of(fd_, path_, old)) fail(failed);
}

void AtomicFile::arm() {
  if (temp_path_.size() >= sizeof g_doomed) return;  // no name to copy: held throughout instead
  std::memcpy(g_doomed, temp_path_.c_str(), temp_path_.size() + 1);
  struct sigaction act {};
  act.sa_handler = remove_then_end;
  act.sa_flags = SA_RESETHAND;
  sigemptyset(&act.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&act.sa_mask, sig);
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    // A signal ignored or handled by the caller is the caller's to keep.
    g_taken[i] = sigaction(kEndingSignals[i], nullptr, &g_before[i]) == 0 && g_before[i].sa_handler == SIG_DFL &&
                 (g_before[i].sa_flags & SA_SIGINFO) == 0 && sigaction(kEndingSignals[i], &act, nullptr) == 0;
  }
  armed_ = true;
}

void AtomicFile::disarm() {
  if (!armed_) return;
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    if (g_taken[i]) sigaction(kEndingSignals[i], &g_before[i], nullptr);
  armed_ = false;
}

namespace {

// Whether name is exactly what mkstemp makes of prefix and "XXXXXX".
bool is_temporary_name(std::string_view name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether some open file description holds a lock on the file at name in
// dir: the mark of a replacement still at work.
bool held_by_a_replacement(int dir, const char* name) {
  int fd = env().openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // what cannot be looked at is left alone
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  const bool held = lock_retrying(fd, F_OFD_GETLK, &whole) != 0 || whole.l_type != F_UNLCK;
  env().close(fd);
  return held;
}

}  // namespace

void AtomicFile::remove_abandoned(const std::string& path) {
  const std::string dir = directory_of(path);
  const std::string prefix = base_name(temporary_prefix(path));
  std::vector<std::string> names;
  if (env().list_directory(dir.c_str(), names) != 0) return;
  // Only a name that cannot be looked at needs the directory: most saves
  // find none.
  int dir_fd = -1;
  for (const std::string& name : names) {
    if (!is_temporary_name(name, prefix)) continue;
    if (dir_fd < 0) dir_fd = env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir_fd < 0) return;
    if (!held_by_a_replacement(dir_fd, name.c_str())) env().unlinkat(dir_fd, name.c_str());
  }
  if (dir_fd >= 0) env().close(dir_fd);
}

AtomicFile::~AtomicFile() {
  if (armed_) {
    hold_.emplace();
    disarm();
  }
  if (fd_ >= 0) env().close(fd_);
  if (!committed_ && !temp_path_.empty()) env().unlink(temp_path_.c_str());
  if (lock_fd_ >= 0) env().close(lock_fd_);
  // Only now may a signal that came meanwhile end the program.
  hold_.reset();
}

void AtomicFile::fail(const char* what) {
  if (error_.empty()) error_ = std::string(what) + ": " + std::strerror(errno);
}

void AtomicFile::append(std::string_view bytes) {
  if (!error_.empty()) return;
  if (bytes.size() >= kFlushAt) {
    // Large pieces go out as they are, without a copy in the buffer.
    flush_buffer();
    write_out(bytes);
    return;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) flush_buffer();
}

void AtomicFile::flush_buffer() {
  write_out(buffer_);
  buffer_.clear();
}

void AtomicFile::write_out(std::string_view bytes) {
  if (!error_.empty() || bytes.empty()) return;
  if (!write_fully(fd_, bytes.data(), bytes.size())) {
    fail("write failed");
    return;
  }
  written_ += static_cast<off_t>(bytes.size());
  if (written_ - writeback_from_ >= kStartWritebackAt) {
    // Only a head start: the fsync in commit() is what makes it durable,
    // so a file system without this call loses nothing.
    env().sync_file_range(fd_, writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
}

bool AtomicFile::commit() { return commit(nullptr); }

FileIdentity AtomicFile::temporary() const {
  struct stat made {};
  if (fd_ < 0 || env().fstat(fd_, &made) != 0) return FileIdentity();
  return identity_of(made);
}

bool AtomicFile::commit(const std::function<bool(std::string& why)>& still_wanted) {
  // The final write, flush and rename are not to be cut short: a signal
  // that comes now takes effect once they are done.
  if (armed_) {
    hold_.emplace();
    disarm();
  }
  if (error_.empty()) flush_buffer();
  if (error_.empty() && env().fsync(fd_) != 0) fail("cannot flush to disk");
  // What is about to be put in place, as it is now: the rename moves it
  // whole, and what another hand does to it after is not this program's.
  struct stat made {};
  if (error_.empty() && env().fstat(fd_, &made) == 0) put_in_place_ = identity_of(made);
  // Linux lets the descriptor go even when close is interrupted, and the
  // bytes were flushed already: only a real error is one.
  if (fd_ >= 0 && env().close(fd_) != 0 && errno != EINTR) fail("cannot close the temporary file");
  fd_ = -1;
  if (!error_.empty()) return false;
  if (still_wanted && !still_wanted(error_)) return false;
  if (env().rename(temp_path_.c_str(), path_.c_str()) != 0) {
    struct stat dir {};
    const int error = errno;
    if ((error == EPERM || error == EACCES) && env().stat(directory_of(path_).c_str(), &dir) == 0 &&
        (dir.st_mode & S_ISVTX) != 0) {
      // The one cause a person can mend that the errno does not name.
      error_ =
          "cannot replace the file: its directory's sticky bit keeps users from replacing each other's files "
          "(chmod -t on the directory)";
      return false;
    }
    errno = error;
    fail("cannot replace the file");
    return false;
  }
  committed_ = true;
  if (lock_fd_ >= 0) env().close(lock_fd_);
  lock_fd_ = -1;
  // The rename itself reaches the disk only once the directory is synced.
  // Others see the new file already, so it stands either way; a crash now
  // could still bring the old one back, which is worth a word.
  int dir = open_retrying(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || env().fsync(dir) != 0) {
    warn("saved %s, but its directory could not be flushed to disk (%s)", base_name(path_).c_str(),
         std::strerror(errno));
  }
  if (dir >= 0) env().close(dir);
  hold_.reset();
  return true;
}
