// The users file, "users.txt": one line per record, in list order, written as
// "name password place price count" with the price in six decimals. Lines
// that do not read as an account are kept verbatim and written back unchanged.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/userprofile.h"
#include "os/file_identity.h"
#include "stores/users_file/client_list.h"

extern const char kUsersFile[];
// Why a read gave false when the file was rewritten in place while it was read.
extern const char kChangedWhileRead[];

// The users file opened for reading; closed with the handle.
struct UsersFileHandle {
  int fd = -1;  // -1 when there is no file
  off_t size = 0;
  // A stream of unknown length, such as standard input, which is read to its
  // end and left open: it is not the handle's.
  bool stream = false;
  UsersFileHandle() = default;
  // A stream already open at fd.
  static UsersFileHandle of_stream(int fd) {
    UsersFileHandle handle;
    handle.fd = fd;
    handle.stream = true;
    return handle;
  }
  UsersFileHandle(UsersFileHandle&& other) noexcept : fd(other.fd), size(other.size), stream(other.stream) {
    other.fd = -1;
  }
  UsersFileHandle(const UsersFileHandle&) = delete;
  UsersFileHandle& operator=(const UsersFileHandle&) = delete;
  ~UsersFileHandle();
};

// Opens the file at path for read_users_records. A missing file gives true
// and a handle of no file; one that cannot be opened, or is no regular
// file, gives false with the reason in why. identity, when given, receives
// the identity of the version opened.
bool open_users_file(const std::string& path, UsersFileHandle& file, std::string& why, FileIdentity* identity);

// Appends the records of the opened file to list, as read_users_file does;
// path names it in messages. record_lines, when given, receives the line
// number of each record, account or damaged line, in list order. false, the
// reason in why, when it cannot be read to its end, keeping what was read.
bool read_users_records(const UsersFileHandle& file, const std::string& path, ClientList& list, std::string& why,
                        bool say_damaged, const char* damaged_note = "it is kept as it is and is no account",
                        std::vector<long>* record_lines = nullptr);

// Appends the records of the file at path to list, counting the clear
// passwords among them. A missing file adds nothing and is no error; one that
// exists but cannot be read whole gives false, the reason in why, and keeps
// what was read; kChangedWhileRead when it was rewritten in place meanwhile.
// With say_damaged, each damaged line is said on standard
// error by its number, with damaged_note on what becomes of it. identity,
// when given, receives the identity of the version that was read.
bool read_users_file(const std::string& path, ClientList& list, std::string& why, bool say_damaged,
                     FileIdentity* identity = nullptr,
                     const char* damaged_note = "it is kept as it is and is no account");

// Writes the list to path, crash-safe; false, the reason in why, on failure.
// replacing, when given, is the version of path the list was read from: a
// path that no longer holds it at the moment of the rename, written by
// another hand meanwhile, is not replaced.
// written, when given, receives the new file as it was put in place.
// hooks, when given, write a record that goes with the save: false, with
// why, from either keeps the old file.
struct SaveHooks {
  // Before the new file is flushed, with its device and inode as the rename
  // will put it in place, so that both reach the disk in one flush where
  // the file system allows.
  std::function<bool(const FileIdentity& next, std::string& why)> write;
  // Last, just before the rename: the record made durable.
  std::function<bool(std::string& why)> flush;
};
bool write_users_file(const std::string& path, const userprofile* head, std::string& why,
                      const FileIdentity* replacing = nullptr, FileIdentity* written = nullptr,
                      const SaveHooks* hooks = nullptr);

// One line of the file, without its line break, as a record made by records:
// an account, a kept damaged line (damaged_line), or nullptr for a blank
// line. owner, when given, holds the line and is moved into a damaged line's
// record rather than copied.
userprofile* parse_user_line(std::string_view line, RecordArena& records, std::string* owner = nullptr);

// A record as its line of the file, line break included.
void append_user_line(std::string& out, const userprofile& record);
