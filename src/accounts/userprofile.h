// The client record: one account's fields, each text bounded, and the link
// that chains records into a client list in the order of their store.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// The longest text a record field holds.
constexpr std::size_t kMaxField = 99;
// The longest a password field holds: an older scheme's hash may run past
// kMaxField (SHA-512 crypt's take 106 to 123 bytes).
constexpr std::size_t kMaxPassword = 255;

// A text field of at most kMaxField bytes, any bytes, NUL included, in one
// word: up to seven bytes in the word itself, a longer text behind a
// pointer. What the pointer leads to is a size byte and then the bytes; the
// size byte's top bit says whether this field owns that memory. A list's
// records lend their longer texts from the list's own memory (refer_to), so
// that a million of them cost no allocation each; every other field, a copy
// included, owns what it holds. Longer input keeps its first kMaxField bytes.
// Size bytes from kMaxField + 1 to 127, owned or not, are no size: they mark
// blocks of other forms, which only PasswordText makes, reads and frees.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view text) { set(text); }
  explicit Text(const char* text) : Text(std::string_view(text)) {}
  Text(const Text& other) { set(other.view()); }
  // A lent text is copied rather than taken, so that nothing outlives the
  // memory it was lent from.
  Text(Text&& other) {
    if (other.lent()) {
      set(other.view());
    } else {
      word_ = std::exchange(other.word_, kEmpty);
    }
  }
  Text& operator=(const Text& other) { return *this = other.view(); }
  Text& operator=(Text&& other) {
    if (this != &other) {
      if (other.lent()) return *this = other.view();
      release();
      word_ = std::exchange(other.word_, kEmpty);
    }
    return *this;
  }
  Text& operator=(std::string_view text) {
    // Made first, as text may lie in this very field.
    Text fresh(text);
    release();
    word_ = std::exchange(fresh.word_, kEmpty);
    return *this;
  }
  Text& operator=(const char* text) { return *this = std::string_view(text); }
  ~Text() { release(); }

  // Lends the field a text of block: a size byte below 128 and then the
  // bytes. REQUIRES: block is at an even address and outlives this field,
  // and the size is at most kMaxField.
  void refer_to(const unsigned char* block) {
    release();
    word_ = reinterpret_cast<uintptr_t>(block);
  }
  // The room a text of size bytes takes behind the pointer, size byte
  // included; 0 when it fits in the word.
  static std::size_t block_size(std::size_t size) { return size <= kInline ? 0 : (size + 2) & ~std::size_t{1}; }

  const char* data() const {
    return inline_here() ? reinterpret_cast<const char*>(&word_) + 1 : reinterpret_cast<const char*>(block() + 1);
  }
  std::size_t size() const { return inline_here() ? (word_ >> 1) & 7 : block()[0] & 0x7f; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return std::string_view(data(), size()); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator!=(const Text& a, const Text& b) { return a.view() != b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(std::string_view a, const Text& b) { return a == b.view(); }
  friend bool operator!=(const Text& a, std::string_view b) { return a.view() != b; }
  friend bool operator!=(std::string_view a, const Text& b) { return a != b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

 private:
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the inline bytes follow the word's low byte, which must come first in memory"
#endif
  static_assert(sizeof(uintptr_t) == 8, "seven bytes must fit beside the size");
  static constexpr std::size_t kInline = 7;
  static constexpr unsigned char kOwned = 0x80;
  // The low bit set marks bytes held in the word; a block's address is even.
  static constexpr uintptr_t kEmpty = 1;

  bool inline_here() const { return (word_ & 1) != 0; }
  const unsigned char* block() const { return reinterpret_cast<const unsigned char*>(word_); }
  bool lent() const { return !inline_here() && (block()[0] & kOwned) == 0; }
  void set(std::string_view text) {
    const std::size_t n = text.size() < kMaxField ? text.size() : kMaxField;
    if (n <= kInline) {
      uintptr_t word = (uintptr_t{n} << 1) | 1;
      if (n > 0) std::memcpy(reinterpret_cast<char*>(&word) + 1, text.data(), n);
      word_ = word;
      return;
    }
    // new[] gives memory aligned for any object, so the address is even.
    auto* owned = new unsigned char[n + 1];
    owned[0] = static_cast<unsigned char>(n | kOwned);
    std::memcpy(owned + 1, text.data(), n);
    word_ = reinterpret_cast<uintptr_t>(owned);
  }
  void release() {
    if (!inline_here() && (block()[0] & kOwned) != 0) delete[] block();
    word_ = kEmpty;
  }

  friend class PasswordText;
  uintptr_t word_ = kEmpty;
};

// A password field's bytes in one piece, for what needs them contiguous.
class SpelledPassword {
 public:
  std::string_view view() const { return std::string_view(bytes_, size_); }

 private:
  friend class PasswordText;
  char bytes_[kMaxPassword];
  std::size_t size_ = 0;
};

// A password field: a Text, except that a list may lend it a token of the
// form the program itself makes packed, without the beginning that every
// such token shares: a third less memory per account. A packed field gives
// no contiguous view; it is spelled out where one is needed, and a copy or
// a move of it owns the plain text. A text longer than kMaxField, an older
// scheme's hash, is held whole up to kMaxPassword bytes, its size in a byte
// of its own. A record that is no account keeps its line here instead
// (keep_line).
class PasswordText {
 public:
  PasswordText() = default;
  explicit PasswordText(std::string_view text) { *this = text; }
  PasswordText(const PasswordText& other) { *this = other; }
  PasswordText(PasswordText&& other) { *this = std::move(other); }
  PasswordText& operator=(const PasswordText& other);
  PasswordText& operator=(PasswordText&& other);
  PasswordText& operator=(std::string_view text);
  PasswordText& operator=(const char* text) { return *this = std::string_view(text); }
  ~PasswordText() { drop_line(); }

  // The room text takes behind the pointer when lent, packed or not; 0 when
  // it fits in the word.
  static std::size_t block_size(std::string_view text);
  // Writes text into block in the form block_size measured. REQUIRES:
  // room is block_size(text), above 0, and block has that many bytes.
  static void fill_block(unsigned char* block, std::string_view text, std::size_t room);
  // Lends the field what fill_block wrote. REQUIRES: block is at an even
  // address and outlives this field.
  void refer_to(const unsigned char* block) {
    drop_line();
    text_.refer_to(block);
  }

  // Makes the field hold line, of any length, in place of a password: what
  // a record that is no account keeps. The field's text is then empty.
  void keep_line(std::string line);
  // The line keep_line gave, or nullptr.
  const std::string* kept_line() const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool starts_with(std::string_view prefix) const;
  // Appends the field's bytes to out.
  void append_to(std::string& out) const;
  std::string str() const;
  SpelledPassword spelled() const;

  friend bool operator==(const PasswordText& a, std::string_view b) { return a.equals(b); }
  friend bool operator==(std::string_view a, const PasswordText& b) { return b.equals(a); }
  friend bool operator!=(const PasswordText& a, std::string_view b) { return !a.equals(b); }
  friend bool operator!=(std::string_view a, const PasswordText& b) { return !b.equals(a); }
  friend bool operator==(const PasswordText& a, const PasswordText& b) { return a.equals(b.spelled().view()); }
  friend bool operator!=(const PasswordText& a, const PasswordText& b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& out, const PasswordText& text) { return out << text.spelled().view(); }

 private:
  bool packed() const;
  // Whether the text is longer than a Text holds, its size in its second byte.
  bool is_long() const;
  // Writes the token a packed text stands for, kOwnTokenSize bytes.
  void spell_packed(char* out) const;
  bool holds_line() const;
  void drop_line();
  // The text, empty for a kept line. REQUIRES: not packed.
  std::string_view plain() const;
  bool equals(std::string_view other) const;

  Text text_;
};

struct userprofile {
  Text user_fname;             // user name, the account's key; compared exactly
  PasswordText user_password;  // a password hash token, or a clear password from an older file
  Text user_place;             // tour code of the booking, or "N/A"
  float ticket_price = 0;      // price of one ticket of the booking; 0 without one
  int32_t user_numtick = 0;    // number of tickets of the booking; 0 without one
  userprofile* next = nullptr;
  // A line of the users file that did not read as an account is kept
  // verbatim, in its place, and written back as it was: its record holds the
  // line in the password field (keep_line), which it has no other use for,
  // so that accounts pay nothing for a pointer that only rare lines use.
  // Such a record is no account: no lookup, login or registration sees it.
};

// Whether the record is an account rather than a kept damaged line.
inline bool is_account(const userprofile& record) { return record.user_password.kept_line() == nullptr; }
// The line a record that is no account keeps. REQUIRES: !is_account(record).
inline const std::string& damaged_line(const userprofile& record) { return *record.user_password.kept_line(); }

// Copies an account's fields into to; its place in a list stays its own.
void copy_account(const userprofile& from, userprofile& to);
