// The client list with what holds its records and what finds them by name.
// The list is the users file's records in file order; the arena owns them and
// the index is a side table over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "accounts/userprofile.h"

// Where the records of one list live, and the bytes of their longer texts:
// large stretches of fresh memory, filled in order and freed whole, so that
// a list of a million accounts makes no allocation per record. Records are
// numbered in the order they were made.
class RecordArena {
 public:
  RecordArena() = default;
  RecordArena(RecordArena&& other) noexcept;
  RecordArena& operator=(RecordArena&& other) noexcept;
  // Destroys every record made here and gives the memory back.
  ~RecordArena();

  // Makes room at once for about records more, and text_bytes of their
  // texts, so that a large file's list takes a few stretches rather than
  // many blocks. Pages come as they are used. Throws std::bad_alloc when
  // there is no memory.
  void reserve(std::size_t records, std::size_t text_bytes);

  // A new empty record, numbered size() - 1; throws std::bad_alloc when
  // there is no memory for it.
  userprofile* make();
  // Sets field, of a record made here, to text, its bytes held here when
  // they do not fit in the field; throws std::bad_alloc.
  void keep(Text& field, std::string_view text);
  // The same for a password field, a token of the program's own form packed.
  void keep(PasswordText& field, std::string_view text);
  userprofile* at(uint32_t number) const { return blocks_[number / kPerBlock] + number % kPerBlock; }
  uint32_t size() const { return size_; }

 private:
  static constexpr uint32_t kPerBlock = 512;
  void destroy();
  // Fresh memory of at least bytes, freed with the arena.
  void* take(std::size_t bytes);
  // Room for a text's block of room bytes, an even number.
  unsigned char* text_room(std::size_t room);

  std::vector<userprofile*> blocks_;
  std::vector<void*> allocations_;  // what blocks_ and the texts lie in, to be freed
  uint32_t size_ = 0;
  unsigned char* text_next_ = nullptr;  // where the next text's bytes go
  std::size_t text_left_ = 0;           // and how many bytes are left there
};

// Accounts read from a file, waiting to be indexed all at once.
class PendingNames {
 public:
  // Room for about accounts without growing.
  void reserve(std::size_t accounts);
  // The account numbered number, named name.
  void push(std::string_view name, uint32_t number);

 private:
  friend class NameIndex;
  static constexpr int kPartBits = 6;
  static constexpr std::size_t kParts = std::size_t{1} << kPartBits;
  // Apart by the part of the index they go to, each in file order.
  std::vector<uint64_t> parts_[kParts];
};

// A hash index of the accounts by name, by open addressing: each slot holds
// 16 bits of the name's hash, in an array of their own that a probe runs
// along, and the record's number, read only where those bits match. The
// first account of a name is the one found, as a walk from the head would
// find it.
class NameIndex {
 public:
  NameIndex() = default;
  NameIndex(NameIndex&& other) noexcept;
  NameIndex& operator=(NameIndex&& other) noexcept;
  ~NameIndex();

  // Indexes the account numbered number, unless an account of its name is
  // indexed already.
  void add(const RecordArena& records, uint32_t number);
  // Indexes many accounts at once, cheaper than one by one; pending is used up.
  void add_all(const RecordArena& records, PendingNames& pending);
  // The first account named name, or nullptr.
  userprofile* find(const RecordArena& records, std::string_view name) const;

 private:
  // Room for about accounts names without growing.
  void reserve(const RecordArena& records, std::size_t accounts);
  void grow(const RecordArena& records, std::size_t slots);
  void place(const RecordArena& records, uint32_t hash, uint32_t number);

  uint16_t* tags_ = nullptr;     // 0 for an empty slot
  uint32_t* numbers_ = nullptr;  // in the same allocation, which numbers_ starts
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

struct ClientList {
  RecordArena records;
  NameIndex index;
  userprofile* head = nullptr;
  userprofile* tail = nullptr;
  // Accounts whose password is still clear, counted while the file was read.
  long clear_passwords = 0;

  // Links record at the tail and indexes it when it is an account; record
  // is the one that records made last, filled in.
  void append(userprofile* record);
  // Links record at the tail only; its indexing is the caller's.
  void link(userprofile* record);
  // The first account named name, or nullptr.
  userprofile* find(std::string_view name) const { return index.find(records, name); }
};
