// The client list with what holds its records and what finds them by name.
// The list is the users file's records in file order; the arena owns them and
// the index is a side table over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "accounts/userprofile.h"

// Where the records of one list live: large blocks of fresh memory, filled in
// order and freed whole, so that a list of a million accounts makes no
// allocation per record. Records are numbered in the order they were made.
class RecordArena {
 public:
  RecordArena();
  RecordArena(RecordArena&& other) noexcept;
  RecordArena& operator=(RecordArena&& other) noexcept;
  // Destroys every record made here and gives the memory back.
  ~RecordArena();

  // Makes room for about records more at once. A helper thread faults the
  // pages in a little ahead of the records being made, so that the kernel's
  // work on fresh memory overlaps the caller's, and never much more than is
  // used. Throws std::bad_alloc when there is no memory.
  void reserve(std::size_t records);
  // Ends the helper thread of reserve(), if one runs.
  void settle();

  // A new empty record, numbered size() - 1; throws std::bad_alloc when
  // there is no memory for it.
  userprofile* make();
  userprofile* at(uint32_t number) const { return blocks_[number / kPerBlock] + number % kPerBlock; }
  uint32_t size() const { return size_; }

 private:
  static constexpr uint32_t kPerBlock = 512;
  void destroy();

  struct Prefault;

  std::vector<userprofile*> blocks_;
  std::vector<void*> allocations_;  // what blocks_ lie in, to be freed
  uint32_t size_ = 0;
  std::unique_ptr<Prefault> prefault_;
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
// 32 bits of the name's hash and the record's number. The first account of a
// name is the one found, as a walk from the head would find it.
class NameIndex {
 public:
  NameIndex() = default;
  NameIndex(NameIndex&& other) noexcept;
  NameIndex& operator=(NameIndex&& other) noexcept;
  ~NameIndex();

  // Room for about accounts names without growing.
  void reserve(std::size_t accounts);
  // Indexes the account numbered number, unless an account of its name is
  // indexed already.
  void add(const RecordArena& records, uint32_t number);
  // Indexes many accounts at once, cheaper than one by one; pending is used up.
  void add_all(const RecordArena& records, PendingNames& pending);
  // The first account named name, or nullptr.
  userprofile* find(const RecordArena& records, std::string_view name) const;

 private:
  void grow(std::size_t slots);
  void place(const RecordArena& records, uint64_t entry);

  uint64_t* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t used_ = 0;
  int bits_ = 0;  // capacity_ is 1 << bits_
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
