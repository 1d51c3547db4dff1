#include "accounts/account_store.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "accounts/login_state.h"

int64_t hold_seconds(int64_t count) {
  if (count < kFailuresBeforeHold) return 0;
  int64_t hold = kFirstHoldSeconds;
  for (int64_t more = count - kFailuresBeforeHold; more > 0 && hold < kLongestHoldSeconds; --more) hold *= 2;
  return hold < kLongestHoldSeconds ? hold : kLongestHoldSeconds;
}

int64_t hold_left(const LoginFailures& failures) {
  const double left = static_cast<double>(hold_seconds(failures.count)) - failures.seconds_since_last;
  if (left <= 0) return 0;
  // A clock set back leaves the last failure in the future: the hold
  // holds no longer than its own length.
  const int64_t whole = static_cast<int64_t>(std::ceil(left));
  return whole < hold_seconds(failures.count) ? whole : hold_seconds(failures.count);
}

void say_unreachable() { std::puts("Sorry, the accounts cannot be reached right now; nothing was changed"); }

bool tell_change(Change result, const char* refused, const char* no_account) {
  switch (result) {
    case Change::kDone:
      return true;
    case Change::kRefused:
      if (refused != nullptr) std::puts(refused);
      break;
    case Change::kNoAccount:
      if (no_account != nullptr) std::puts(no_account);
      break;
    case Change::kUnreachable:
      say_unreachable();
      break;
    case Change::kNotStored:
      std::puts("Sorry, that cannot be done right now; nothing was changed");
      break;
    case Change::kUnconfirmed:
      // It may well have been made: a second try could do it twice.
      std::puts(
          "Sorry, the accounts did not confirm that in time; it may have been done, so check before trying again");
      break;
  }
  return false;
}

Found find_current_client(AccountStore& accounts, userprofile& account) {
  return accounts.find(current_client, account);
}

Found find_current_client_or_say(AccountStore& accounts, userprofile& account) {
  Found found = find_current_client(accounts, account);
  if (found == Found::kUnreachable) say_unreachable();
  return found;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // Keeps text[i + k] below within bounds; i is less than the size here, so the subtraction
    // cannot wrap.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3fu);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, under the least of 0x800,
    // ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

namespace {

// text without a last character that a cut at a byte count left short.
std::string_view whole_characters(std::string_view text) {
  std::size_t lead = text.size();
  std::size_t after = 0;  // continuation bytes after the last lead byte
  while (lead > 0 && after < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++after;
  }
  // Empty text, or up to four continuation bytes with no lead, comes back unchanged.
  if (lead == 0) return text;
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // For 'a' E2 82, after is 1 and E2 calls for 3 bytes; 2 are present, so the cut falls before E2
  // and leaves 'a'. Only a short last character is dropped; other malformed bytes stay for is_utf8
  // to refuse.
  return length > 1 && after + 1 < length ? text.substr(0, lead - 1) : text;
}

}  // namespace

std::string_view kept_name(std::string_view name) {
  if (name.size() != kMaxField) return name;
  // A cut through bytes that are no UTF-8 has no character to keep whole.
  const std::string_view whole = whole_characters(name);
  return is_utf8(whole) ? whole : name;
}

Found find_typed(AccountStore& accounts, std::string_view typed, std::string& name, userprofile& account) {
  name = std::string(kept_name(typed));
  const Found found = accounts.find(name, account);
  if (found != Found::kNo || name.size() == typed.size()) return found;
  const Found older = accounts.find(typed, account);
  if (older == Found::kYes) name = std::string(typed);
  return older;
}
