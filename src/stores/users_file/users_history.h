// The history of the users file's accounts: "users.history" beside
// "users.txt", one line an event, only ever appended to, under the same lock
// as the change it tells of.
//
// A change's event is written and flushed to disk before the rename that
// puts the change in place, with the change's number (the lock file's
// counter as that save advances it) and the new file's device and inode.
// So a crash can never leave a change in users.txt that the history lacks.
// One that leaves an event whose change never landed is found by the next
// program under the lock, before it writes anything: the counter is short
// of the event's number and users.txt is not the file the event names. It
// then marks the event not done with a line of its own. A reader judges a
// last event no program has settled yet the same way.
//
// A line: "TIME CHANGE KIND NAME PLACE COUNT PRICE HOST TERMINAL USER PID .",
// fields apart by one blank, each with its blanks, control bytes, DEL and %
// as %XX, "-" for an empty one; CHANGE is "-" for an event that changes no
// account (a login), else "generation:number:device:inode" in hexadecimal;
// KIND "void" marks the event of the same CHANGE before it not done. The
// final "." tells a whole line from one cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/history.h"
#include "os/file_identity.h"
#include "stores/users_file/users_lock.h"

// The change an event tells of, as the users file will show it has landed.
struct ChangeMark {
  uint64_t generation = 0;
  uint64_t number = 0;  // the counter's saves once it has landed
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const ChangeMark& o) const {
    return generation == o.generation && number == o.number && dev == o.dev && ino == o.ino;
  }
};

// "users.history" for "users.txt", beside it: the users file's name without
// a last ".txt", and ".history".
std::string history_path_of(const std::string& users_path);

class UsersHistory {
 public:
  // users_path is the users file whose changes it records.
  UsersHistory(std::string path, std::string users_path);
  ~UsersHistory();
  UsersHistory(const UsersHistory&) = delete;
  UsersHistory& operator=(const UsersHistory&) = delete;

  const std::string& path() const { return path_; }

  // Marks the last change recorded not done when it never landed, as count
  // and the users file now show. false, with why, when the history cannot
  // be read or the mark written. REQUIRES: the users file's lock is held.
  bool settle(const ChangeCount& count, std::string& why);
  // Appends event, of change when it is one (else it changes no account),
  // and flushes it to disk; a history made here takes the users file's
  // owner and mode as its lock file does. false, with why, when it may not
  // all be there. REQUIRES: the lock is held and settle() was done.
  bool append(const HistoryEvent& event, const ChangeMark* change, std::string& why);
  // append() in two steps: the line put, and then flushed to disk.
  bool put(const HistoryEvent& event, const ChangeMark* change, std::string& why);
  bool flush(std::string& why);
  // Marks change, whose event append() wrote last, not done, after its save
  // failed. false when that could not be written: settle() does it then.
  bool mark_not_done(const ChangeMark& change);

  // Hands each event of name (every account's when empty) at or after since
  // to each, oldest first, judging the last one no program settled by count
  // and the users file as it is now. A missing history holds none. false,
  // with why, when it cannot be read to its end.
  bool read(std::string_view name, std::string_view since, const ChangeCount& count, const EventSink& each,
            std::string& why);

 private:
  // Whether change has landed, as count and the users file show.
  bool landed(const ChangeMark& change, const ChangeCount& count) const;
  // Opens the history for appending, making it when it is not there.
  bool open_for_appending(std::string& why);
  bool write_line(const std::string& line, std::string& why);

  // Removes the history where this very write made it.
  void forget_if_made();

  std::string path_;
  std::string users_path_;
  int fd_ = -1;
  bool made_ = false;  // by the write under way
};

// The line of an event, line break included.
std::string history_line(const HistoryEvent& event, const ChangeMark* change);
// What a line holds: false for one that is not whole or not a line of the
// history. change_text receives its CHANGE field as it is written, void
// whether it is a mark.
bool parse_history_line(std::string_view line, HistoryEvent& event, std::string& change_text, bool& is_void);
