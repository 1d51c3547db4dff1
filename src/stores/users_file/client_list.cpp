#include "stores/users_file/client_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "os/env.h"

namespace {

constexpr std::size_t kPage = 4096;
// Stretches from this size on are laid on huge pages: a large list then
// costs the kernel a fault and a page-table entry per 2 MiB rather than per
// 4 KiB, at start-up and again when it is freed.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Fresh memory from the heap, where leak checkers look for the pointers
// records hold.
void* heap_pages(std::size_t bytes) {
  const std::size_t align = bytes >= kHugePage ? kHugePage : kPage;
  const std::size_t size = (bytes + kPage - 1) / kPage * kPage;
  // posix_memalign, as aligned_alloc wants a size of whole alignments.
  void* memory = nullptr;
  if (posix_memalign(&memory, align, size) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the memory works the same. The tail
  // that fills no huge page stays on small ones: made huge, the part of it
  // past the end would be resident too, up to 2 MiB a stretch for nothing.
  const std::size_t whole = size / kHugePage * kHugePage;
  if (align == kHugePage) env().madvise(memory, whole, MADV_HUGEPAGE);
#endif
  return memory;
}

// Text bytes come in stretches of at least this size when none was reserved.
constexpr std::size_t kTextStretch = 64 << 10;

// Names are short, so eight bytes at a time with one multiply each; the
// final mix spreads every byte over the high bits, which pick the slot.
uint32_t hash_of(std::string_view name) {
  const char* p = name.data();
  std::size_t left = name.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ left;
  while (left >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    left -= 8;
  }
  // The last bytes as one word: read from the end when the name is long
  // enough, which overlaps bytes already mixed but costs a single load,
  // and built in a register otherwise. Bytes stored one by one and read
  // back as a word would stall the load.
  uint64_t word = 0;
  if (name.size() >= 8) {
    std::memcpy(&word, name.data() + name.size() - 8, 8);
  } else {
    for (std::size_t i = 0; i < left; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdull;
  return static_cast<uint32_t>(h >> 32);
}

// A pending account: its name's hash and its number.
uint64_t entry_for(uint32_t hash, uint32_t number) { return (uint64_t{hash} << 32) | number; }
uint32_t hash_in(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
uint32_t number_in(uint64_t entry) { return static_cast<uint32_t>(entry); }

// The hash's low bits, which the home slot hardly depends on, so that two
// names met on one probe seldom share them; never 0, which marks a free slot.
uint16_t tag_of(uint32_t hash) {
  const auto tag = static_cast<uint16_t>(hash);
  return tag == 0 ? 1 : tag;
}

// The hash scaled to the table picks the home slot, so that the table's
// regions follow the hash's order whatever its size, a power of two or not.
std::size_t home_of(uint32_t hash, std::size_t capacity) { return (uint64_t{hash} * capacity) >> 32; }

// The slot after at, the last one followed by the first.
std::size_t after(std::size_t at, std::size_t capacity) { return at + 1 == capacity ? 0 : at + 1; }

// A table is made about four fifths full, which keeps a probe short at a
// memory of seven and a half bytes an account, and grows by half once seven
// eighths are used.
std::size_t capacity_for(std::size_t accounts) { return std::max<std::size_t>(64, accounts + accounts / 4 + 1); }
bool too_full(std::size_t used, std::size_t capacity) { return used * 8 > capacity * 7; }

}  // namespace

RecordArena::RecordArena(RecordArena&& other) noexcept { *this = std::move(other); }

RecordArena& RecordArena::operator=(RecordArena&& other) noexcept {
  if (this != &other) {
    destroy();
    blocks_ = std::exchange(other.blocks_, {});
    allocations_ = std::exchange(other.allocations_, {});
    size_ = std::exchange(other.size_, 0);
    text_next_ = std::exchange(other.text_next_, nullptr);
    text_left_ = std::exchange(other.text_left_, 0);
  }
  return *this;
}

RecordArena::~RecordArena() { destroy(); }

void RecordArena::destroy() {
  for (uint32_t n = 0; n < size_; ++n) at(n)->~userprofile();
  for (void* memory : allocations_) std::free(memory);
  blocks_.clear();
  allocations_.clear();
  size_ = 0;
  text_next_ = nullptr;
  text_left_ = 0;
}

void* RecordArena::take(std::size_t bytes) {
  if (allocations_.size() == allocations_.capacity()) allocations_.reserve(2 * allocations_.size() + 8);
  void* memory = heap_pages(bytes);
  allocations_.push_back(memory);
  return memory;
}

void RecordArena::reserve(std::size_t records, std::size_t text_bytes) {
  // Below a block's worth, the blocks make() takes one at a time do as well.
  if (records > kPerBlock) {
    const std::size_t blocks = (records + kPerBlock - 1) / kPerBlock;
    blocks_.reserve(blocks_.size() + blocks);
    auto* memory = static_cast<userprofile*>(take(blocks * kPerBlock * sizeof(userprofile)));
    // The new blocks come after the last one made so far, full or not, and
    // make() fills them in order.
    for (std::size_t b = 0; b < blocks; ++b) blocks_.push_back(memory + b * kPerBlock);
  }
  if (text_bytes > text_left_ && text_bytes > kTextStretch) {
    text_next_ = static_cast<unsigned char*>(take(text_bytes));
    text_left_ = text_bytes;
  }
}

userprofile* RecordArena::make() {
  if (size_ == UINT32_MAX) throw std::bad_alloc();
  if (size_ == blocks_.size() * kPerBlock) {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 8);
    // Faulted in as records are made: a small list uses a page or two of it.
    blocks_.push_back(static_cast<userprofile*>(take(kPerBlock * sizeof(userprofile))));
  }
  userprofile* record = new (at(size_)) userprofile;
  ++size_;
  return record;
}

unsigned char* RecordArena::text_room(std::size_t room) {
  if (room > text_left_) {
    text_next_ = static_cast<unsigned char*>(take(kTextStretch));
    text_left_ = kTextStretch;
  }
  // Stretches start on a page and blocks take an even room, so every block
  // lies at an even address.
  unsigned char* block = text_next_;
  text_next_ += room;
  text_left_ -= room;
  return block;
}

void RecordArena::keep(Text& field, std::string_view text) {
  const std::size_t n = std::min(text.size(), kMaxField);
  const std::size_t room = Text::block_size(n);
  if (room == 0) {
    field = text;
    return;
  }
  unsigned char* block = text_room(room);
  block[0] = static_cast<unsigned char>(n);
  std::memcpy(block + 1, text.data(), n);
  field.refer_to(block);
}

void RecordArena::keep(PasswordText& field, std::string_view text) {
  const std::size_t room = PasswordText::block_size(text);
  if (room == 0) {
    field = text;
    return;
  }
  unsigned char* block = text_room(room);
  PasswordText::fill_block(block, text, room);
  field.refer_to(block);
}

NameIndex::NameIndex(NameIndex&& other) noexcept
    : tags_(std::exchange(other.tags_, nullptr)),
      numbers_(std::exchange(other.numbers_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

NameIndex& NameIndex::operator=(NameIndex&& other) noexcept {
  if (this != &other) {
    std::free(numbers_);
    tags_ = std::exchange(other.tags_, nullptr);
    numbers_ = std::exchange(other.numbers_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

NameIndex::~NameIndex() { std::free(numbers_); }

void NameIndex::reserve(const RecordArena& records, std::size_t accounts) {
  const std::size_t wanted = capacity_for(accounts);
  if (wanted > capacity_) grow(records, wanted);
}

// Moves every entry to a table of the given size. A slot keeps too few of
// the hash's bits to find its new home, so the names are hashed again: a
// table grows seldom, and each time by half.
void NameIndex::grow(const RecordArena& records, std::size_t slots) {
  auto* fresh_numbers = static_cast<uint32_t*>(heap_pages(slots * (sizeof(uint32_t) + sizeof(uint16_t))));
  auto* fresh_tags = reinterpret_cast<uint16_t*>(fresh_numbers + slots);
  std::memset(fresh_tags, 0, slots * sizeof(uint16_t));
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (tags_[i] == 0) continue;
    const uint32_t hash = hash_of(records.at(numbers_[i])->user_fname.view());
    std::size_t at = home_of(hash, slots);
    while (fresh_tags[at] != 0) at = after(at, slots);
    fresh_tags[at] = tags_[i];
    fresh_numbers[at] = numbers_[i];
  }
  std::free(numbers_);
  tags_ = fresh_tags;
  numbers_ = fresh_numbers;
  capacity_ = slots;
}

// Puts the account in the first free slot from its home, unless an account
// of the same name is there already: the first of a name stays the one found.
void NameIndex::place(const RecordArena& records, uint32_t hash, uint32_t number) {
  const uint16_t tag = tag_of(hash);
  std::string_view name;
  for (std::size_t at = home_of(hash, capacity_);; at = after(at, capacity_)) {
    const uint16_t there = tags_[at];
    if (there == 0) {
      tags_[at] = tag;
      numbers_[at] = number;
      ++used_;
      return;
    }
    if (there != tag) continue;
    if (name.empty()) name = records.at(number)->user_fname.view();
    if (records.at(numbers_[at])->user_fname == name) return;
  }
}

void NameIndex::add(const RecordArena& records, uint32_t number) {
  if (capacity_ == 0 || too_full(used_ + 1, capacity_))
    grow(records, std::max(capacity_for(used_ + 1), capacity_ + capacity_ / 2));
  place(records, hash_of(records.at(number)->user_fname.view()), number);
}

void PendingNames::reserve(std::size_t accounts) {
  if (accounts < 64 * kParts) return;
  for (std::vector<uint64_t>& part : parts_) part.reserve(accounts / kParts + accounts / (4 * kParts) + 16);
}

void PendingNames::push(std::string_view name, uint32_t number) {
  const uint32_t hash = hash_of(name);
  parts_[hash >> (32 - kPartBits)].push_back(entry_for(hash, number));
}

void NameIndex::add_all(const RecordArena& records, PendingNames& pending) {
  std::size_t count = 0;
  for (const std::vector<uint64_t>& part : pending.parts_) count += part.size();
  reserve(records, used_ + count);
  // Part by part, so that each part of the table is written while it is in
  // the caches: at a million accounts, writes at random over the whole table
  // cost a trip to memory and a page walk each, several times the rest. Each
  // part keeps file order, so the first account of a name is placed first.
  constexpr int kShift = 32 - PendingNames::kPartBits;
  for (std::size_t k = 0; k < PendingNames::kParts; ++k) {
    // The region is fetched in order first, which memory serves at full
    // speed, rather than line by line as the entries land at random in it.
    const std::size_t begin = (uint64_t{k} << kShift) * capacity_ >> 32;
    const std::size_t end = (uint64_t{k + 1} << kShift) * capacity_ >> 32;
    for (std::size_t i = begin; i < end; i += 64 / sizeof(uint16_t)) __builtin_prefetch(tags_ + i, 1);
    for (std::size_t i = begin; i < end; i += 64 / sizeof(uint32_t)) __builtin_prefetch(numbers_ + i, 1);
    for (uint64_t entry : pending.parts_[k]) place(records, hash_in(entry), number_in(entry));
    std::vector<uint64_t>().swap(pending.parts_[k]);
  }
}

userprofile* NameIndex::find(const RecordArena& records, std::string_view name) const {
  if (capacity_ == 0) return nullptr;
  const uint32_t hash = hash_of(name);
  const uint16_t tag = tag_of(hash);
  for (std::size_t at = home_of(hash, capacity_);; at = after(at, capacity_)) {
    const uint16_t there = tags_[at];
    if (there == 0) return nullptr;
    if (there != tag) continue;
    userprofile* record = records.at(numbers_[at]);
    if (record->user_fname == name) return record;
  }
}

void ClientList::link(userprofile* record) {
  (tail == nullptr ? head : tail->next) = record;
  tail = record;
}

void ClientList::append(userprofile* record) {
  // Indexed first: when that runs out of memory the record is not linked
  // either, and the list stays as it was.
  if (is_account(*record)) index.add(records, records.size() - 1);
  link(record);
}
