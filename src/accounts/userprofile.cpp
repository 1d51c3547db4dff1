#include "accounts/userprofile.h"

#include <algorithm>

namespace {

// What every token hash_password makes begins with, its parameters
// included; then 22 characters of salt, a '$', and 43 of hash.
constexpr char kOwnPrefix[] = "$argon2id$v=19$m=65536,t=2,p=1$";
constexpr std::size_t kPrefixSize = sizeof kOwnPrefix - 1;
constexpr std::size_t kSaltSize = 22;
constexpr std::size_t kHashSize = 43;
constexpr std::size_t kOwnTokenSize = kPrefixSize + kSaltSize + 1 + kHashSize;
// The size byte that marks a packed token: the salt and the hash follow,
// without the '$' between them, whose place is fixed.
constexpr unsigned char kPackedMark = kMaxField + 1;
constexpr std::size_t kPackedBlock = 1 + kSaltSize + kHashSize;
static_assert(kPackedBlock % 2 == 0, "blocks lie at even addresses one after the other");
static_assert(kPackedBlock < kOwnTokenSize + 1, "a plain text of a token's size takes more room than a packed one");
static_assert(kPackedMark < 0x80, "the top bit of a size byte says the field owns its block");

// The size byte that marks a long text: its size in the next byte, then
// its bytes.
constexpr unsigned char kLongMark = kMaxField + 2;
static_assert(kLongMark < 0x80 && kMaxPassword <= 0xff, "a long text's mark and size each fit a byte");
constexpr std::size_t long_block(std::size_t size) { return (size + 3) & ~std::size_t{1}; }

// The size byte that marks a kept line: a pointer to the line follows, at
// the next word.
constexpr unsigned char kLineMark = 0xff;
constexpr std::size_t kLineBlock = 2 * sizeof(std::string*);

// Only the form's fixed bytes are checked: whatever lies between them comes
// back as it was, so any text of this shape packs and unpacks byte for byte.
bool of_own_form(std::string_view text) {
  return text.size() == kOwnTokenSize && text.compare(0, kPrefixSize, kOwnPrefix) == 0 &&
         text[kPrefixSize + kSaltSize] == '$';
}

}  // namespace

void copy_account(const userprofile& from, userprofile& to) {
  to.user_fname = from.user_fname;
  to.user_password = from.user_password;
  to.user_place = from.user_place;
  to.ticket_price = from.ticket_price;
  to.user_numtick = from.user_numtick;
}

PasswordText& PasswordText::operator=(const PasswordText& other) {
  if (this == &other) return *this;
  if (other.holds_line()) {
    keep_line(*other.kept_line());
    return *this;
  }
  if (other.packed() || other.is_long()) return *this = other.spelled().view();
  drop_line();
  text_ = other.text_;
  return *this;
}

PasswordText& PasswordText::operator=(PasswordText&& other) {
  if (this == &other) return *this;
  // A packed field is lent, and what is lent is copied rather than taken;
  // a long one, lent or not, is rare enough to be copied too.
  if (other.packed() || other.is_long()) return *this = other.spelled().view();
  drop_line();
  if (other.holds_line()) {
    text_ = Text();
    text_.word_ = std::exchange(other.text_.word_, Text::kEmpty);
  } else {
    text_ = std::move(other.text_);
  }
  return *this;
}

PasswordText& PasswordText::operator=(std::string_view text) {
  if (text.size() > kMaxField) {
    const std::size_t n = std::min(text.size(), kMaxPassword);
    // Made first, as text may lie in this very field.
    auto* block = new unsigned char[long_block(n)];
    block[0] = kLongMark | Text::kOwned;
    block[1] = static_cast<unsigned char>(n);
    std::memcpy(block + 2, text.data(), n);
    drop_line();
    text_ = Text();
    text_.word_ = reinterpret_cast<uintptr_t>(block);
    return *this;
  }
  // Made first, as text may lie in this very field.
  Text fresh(text);
  drop_line();
  text_ = std::move(fresh);
  return *this;
}

void PasswordText::keep_line(std::string line) {
  auto held = std::make_unique<std::string>(std::move(line));
  // new[] gives memory aligned for any object, so the address is even.
  auto* block = new unsigned char[kLineBlock];
  block[0] = kLineMark;
  std::string* pointer = held.release();
  std::memcpy(block + sizeof pointer, &pointer, sizeof pointer);
  drop_line();
  text_ = Text();
  text_.word_ = reinterpret_cast<uintptr_t>(block);
}

const std::string* PasswordText::kept_line() const {
  if (!holds_line()) return nullptr;
  std::string* line;
  std::memcpy(&line, text_.block() + sizeof line, sizeof line);
  return line;
}

bool PasswordText::holds_line() const { return !text_.inline_here() && text_.block()[0] == kLineMark; }

// A kept line is this field's own, and Text would not know how to free it.
void PasswordText::drop_line() {
  if (!holds_line()) return;
  delete kept_line();
  delete[] text_.block();
  text_.word_ = Text::kEmpty;
}

std::size_t PasswordText::block_size(std::string_view text) {
  if (of_own_form(text)) return kPackedBlock;
  if (text.size() > kMaxField) return long_block(std::min(text.size(), kMaxPassword));
  return Text::block_size(text.size());
}

void PasswordText::fill_block(unsigned char* block, std::string_view text, std::size_t room) {
  // A plain text of a token's size takes a larger room, so the room says
  // which form block_size chose without checking the form again.
  if (room == kPackedBlock && text.size() == kOwnTokenSize) {
    block[0] = kPackedMark;
    std::memcpy(block + 1, text.data() + kPrefixSize, kSaltSize);
    std::memcpy(block + 1 + kSaltSize, text.data() + kPrefixSize + kSaltSize + 1, kHashSize);
    return;
  }
  if (text.size() > kMaxField) {
    const std::size_t n = std::min(text.size(), kMaxPassword);
    block[0] = kLongMark;
    block[1] = static_cast<unsigned char>(n);
    std::memcpy(block + 2, text.data(), n);
    return;
  }
  const std::size_t n = text.size();
  block[0] = static_cast<unsigned char>(n);
  std::memcpy(block + 1, text.data(), n);
}

bool PasswordText::packed() const { return !text_.inline_here() && text_.block()[0] == kPackedMark; }

bool PasswordText::is_long() const {
  return !text_.inline_here() && (text_.block()[0] & ~Text::kOwned) == kLongMark;
}

std::string_view PasswordText::plain() const {
  if (holds_line()) return std::string_view();
  if (is_long()) return std::string_view(reinterpret_cast<const char*>(text_.block() + 2), text_.block()[1]);
  return text_.view();
}

std::size_t PasswordText::size() const { return packed() ? kOwnTokenSize : plain().size(); }

bool PasswordText::starts_with(std::string_view prefix) const {
  if (!packed()) return plain().substr(0, prefix.size()) == prefix;
  if (prefix.size() <= kPrefixSize) return prefix == std::string_view(kOwnPrefix, prefix.size());
  return spelled().view().substr(0, prefix.size()) == prefix;
}

void PasswordText::spell_packed(char* out) const {
  const unsigned char* bytes = text_.block() + 1;
  std::memcpy(out, kOwnPrefix, kPrefixSize);
  std::memcpy(out + kPrefixSize, bytes, kSaltSize);
  out[kPrefixSize + kSaltSize] = '$';
  std::memcpy(out + kPrefixSize + kSaltSize + 1, bytes + kSaltSize, kHashSize);
}

void PasswordText::append_to(std::string& out) const {
  if (!packed()) {
    out.append(plain());
    return;
  }
  // Spelled on the stack and appended once: a save appends a million of
  // these, and each append of a piece costs about what its copy does.
  char token[kOwnTokenSize];
  spell_packed(token);
  out.append(token, kOwnTokenSize);
}

std::string PasswordText::str() const {
  std::string out;
  append_to(out);
  return out;
}

SpelledPassword PasswordText::spelled() const {
  SpelledPassword spelled;
  if (!packed()) {
    const std::string_view text = plain();
    spelled.size_ = text.size();
    std::memcpy(spelled.bytes_, text.data(), text.size());
    return spelled;
  }
  spell_packed(spelled.bytes_);
  spelled.size_ = kOwnTokenSize;
  return spelled;
}

bool PasswordText::equals(std::string_view other) const {
  if (!packed()) return plain() == other;
  const unsigned char* bytes = text_.block() + 1;
  return of_own_form(other) && std::memcmp(other.data() + kPrefixSize, bytes, kSaltSize) == 0 &&
         std::memcmp(other.data() + kPrefixSize + kSaltSize + 1, bytes + kSaltSize, kHashSize) == 0;
}
