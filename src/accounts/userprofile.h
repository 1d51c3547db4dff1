// The client record: one account's fields, each text bounded, and the link
// that chains records into a client list in the order of their store.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

// The longest text a record field holds.
constexpr std::size_t kMaxField = 99;

// A text field of at most kMaxField bytes, any bytes, NUL included. Its first
// Inline bytes live in the record itself, so that the common case costs no
// allocation; a longer text is held on the heap. Longer input keeps its
// first kMaxField bytes.
template <std::size_t Inline>
class Text {
  static_assert(Inline >= sizeof(char*) && Inline <= kMaxField, "a pointer must fit in place");

 public:
  Text() = default;
  explicit Text(std::string_view text) { set(text); }
  explicit Text(const char* text) : Text(std::string_view(text)) {}
  Text(const Text& other) { set(other.view()); }
  Text(Text&& other) noexcept { take(other); }
  Text& operator=(const Text& other) { return *this = other.view(); }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Text& operator=(std::string_view text) {
    if (!on_heap() && text.size() <= Inline) {
      // memmove, as text may lie in this very field.
      std::memmove(bytes_, text.data(), text.size());
      size_ = static_cast<uint8_t>(text.size());
      return *this;
    }
    Text fresh(text);
    return *this = std::move(fresh);
  }
  Text& operator=(const char* text) { return *this = std::string_view(text); }
  ~Text() { reset(); }

  const char* data() const { return on_heap() ? heap() : bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data(), size_); }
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
  bool on_heap() const { return size_ > Inline; }
  // The heap pointer is kept in the first bytes of the field, unaligned, so
  // that the field needs no more room than its inline bytes and a length.
  char* heap() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set(std::string_view text) {
    std::size_t n = text.size() < kMaxField ? text.size() : kMaxField;
    if (n > Inline) {
      char* p = new char[n];
      std::memcpy(p, text.data(), n);
      std::memcpy(bytes_, &p, sizeof p);
    } else if (n > 0) {
      std::memcpy(bytes_, text.data(), n);
    }
    size_ = static_cast<uint8_t>(n);
  }
  void take(Text& other) {
    std::memcpy(bytes_, other.bytes_, other.on_heap() ? sizeof(char*) : other.size_);
    size_ = other.size_;
    other.size_ = 0;
  }
  void reset() {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }

  char bytes_[Inline];
  uint8_t size_ = 0;
};

struct userprofile {
  Text<15> user_fname;            // user name, the account's key; compared exactly
  Text<kMaxField> user_password;  // a password hash token, or a clear password from an older file
  Text<8> user_place;             // tour code of the booking, or "N/A"
  float ticket_price = 0;         // price of one ticket of the booking; 0 without one
  int32_t user_numtick = 0;       // number of tickets of the booking; 0 without one
  userprofile* next = nullptr;
  // Set for a line of the users file that did not read as an account: kept
  // verbatim, in its place, and written back as it was. Such a record is no
  // account: no lookup, login or registration sees it.
  std::unique_ptr<std::string> user_rawline;
};

// Whether the record is an account rather than a kept damaged line.
inline bool is_account(const userprofile& record) { return record.user_rawline == nullptr; }

// Copies an account's fields into to; its place in a list stays its own.
void copy_account(const userprofile& from, userprofile& to);
