#include "stores/database/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool several(const char* hosts) { return hosts != nullptr && std::strchr(hosts, ',') != nullptr; }

// A list of hosts, addresses or ports, as libpq takes it apart; none for
// an empty text.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  if (list.empty()) return items;
  std::size_t from = 0;
  for (std::size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
    items.push_back(list.substr(from, comma - from));
  items.push_back(list.substr(from));
  return items;
}

// The value of key in attempt; "" when it sets none.
std::string value_of(const ConnectAttempt& attempt, const char* key) {
  for (std::size_t i = attempt.keys.size(); i-- > 0;)
    if (attempt.keys[i] == key) return attempt.values[i];
  return "";
}

// Sets key in attempt, in place of a value it had.
void set_value(ConnectAttempt& attempt, const char* key, const std::string& value) {
  for (std::size_t i = 0; i < attempt.keys.size(); ++i) {
    if (attempt.keys[i] != key) continue;
    attempt.values[i] = value;
    return;
  }
  attempt.keys.emplace_back(key);
  attempt.values.push_back(value);
}

bool is_conninfo_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The passwords that a connection string may hold, read leniently, since it
// may be one that libpq cannot read: the values of "password" keys, in the
// key/value form or a URI's query, and the password of a URI's user part.
std::vector<std::string> password_candidates(std::string_view conninfo) {
  std::vector<std::string> found;
  for (std::size_t at = conninfo.find("password"); at != std::string_view::npos;
       at = conninfo.find("password", at + 1)) {
    std::size_t i = at + 8;
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    if (i == conninfo.size() || conninfo[i] != '=') continue;
    ++i;
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    std::string value;
    if (i < conninfo.size() && conninfo[i] == '\'') {
      for (++i; i < conninfo.size() && conninfo[i] != '\''; ++i) {
        if (conninfo[i] == '\\' && i + 1 < conninfo.size()) ++i;
        value.push_back(conninfo[i]);
      }
    } else {
      while (i < conninfo.size() && !is_conninfo_blank(conninfo[i]) && conninfo[i] != '&')
        value.push_back(conninfo[i++]);
    }
    if (!value.empty()) found.push_back(value);
  }
  const std::size_t scheme = conninfo.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view rest = conninfo.substr(scheme + 3);
    const std::size_t at = rest.find('@');
    const std::size_t colon = rest.find(':');
    if (at != std::string_view::npos && colon < at && rest.find('/') > at)
      found.emplace_back(rest.substr(colon + 1, at - colon - 1));
  }
  return found;
}

// Whether word is a key that conninfo sets: at its start or after a blank,
// "?" or "&", and followed by "=", blanks allowed before it.
bool is_key_of(std::string_view conninfo, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = conninfo.find(word); at != std::string_view::npos; at = conninfo.find(word, at + 1)) {
    const char before = at == 0 ? ' ' : conninfo[at - 1];
    if (!is_conninfo_blank(before) && before != '?' && before != '&') continue;
    std::size_t i = at + word.size();
    while (i < conninfo.size() && is_conninfo_blank(conninfo[i])) ++i;
    if (i < conninfo.size() && conninfo[i] == '=') return true;
  }
  return false;
}

// What stands before the last "@" of a URI, after its scheme: a user and a
// password, however libpq read them; empty when conninfo names no user so.
std::string_view uri_user_part(std::string_view conninfo) {
  const std::size_t scheme = conninfo.find("://");
  const std::size_t at = conninfo.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) return {};
  return conninfo.substr(scheme + 3, at - scheme - 3);
}

}  // namespace

std::string masked(const std::string& message, std::string_view conninfo, bool unreadable) {
  const std::vector<std::string> passwords = password_candidates(conninfo);
  // A password holding a "/" or "@" ends its part early, and libpq then
  // quotes a piece of it as a port or a host.
  const std::string_view user_part = uri_user_part(conninfo);
  // libpq ends a URI's user part at its first "@": what follows, up to the
  // last, is the rest of the password, which it reads as the host's start.
  const std::size_t first_at = user_part.find('@');
  const std::string_view spill = first_at == std::string_view::npos ? "" : user_part.substr(first_at + 1);
  std::string out;
  std::size_t i = 0;
  for (std::size_t open; (open = message.find('"', i)) != std::string::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = message.substr(open + 1, close - open - 1);
    bool hide = false;
    for (const std::string& password : passwords) hide = hide || quoted.find(password) != std::string::npos;
    if (!quoted.empty() && user_part.find(quoted) != std::string_view::npos) hide = true;
    if (!spill.empty() && std::string_view(quoted).substr(0, spill.size()) == spill) hide = true;
    const bool punctuation = quoted.size() == 1 && std::strchr("=[]:/@?&", quoted[0]) != nullptr;
    if (unreadable && !punctuation && !is_key_of(conninfo, quoted)) hide = true;
    out += message.substr(i, open - i);
    out += '"';
    out += hide ? "..." : quoted;
    out += '"';
    i = close + 1;
  }
  return out + message.substr(i);
}

const char* session_attrs_for(const std::string& conninfo) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) return nullptr;
  const char* host = nullptr;
  const char* hostaddr = nullptr;
  bool said = std::getenv("PGTARGETSESSIONATTRS") != nullptr;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::strcmp(option->keyword, "host") == 0) host = option->val;
    if (std::strcmp(option->keyword, "hostaddr") == 0) hostaddr = option->val;
    if (std::strcmp(option->keyword, "target_session_attrs") == 0) said = true;
  }
  // A string that names no host leaves it to the environment, as libpq does.
  const bool named = host != nullptr || hostaddr != nullptr;
  const bool many =
      named ? several(host) || several(hostaddr) : several(std::getenv("PGHOST")) || several(std::getenv("PGHOSTADDR"));
  PQconninfoFree(options);
  // Any of several hosts may be a standby, which takes no change; settling
  // on one whenever the primary is briefly away would refuse every change
  // until the program is restarted.
  return many && !said ? "read-write" : nullptr;
}

std::vector<ConnectAttempt> connect_attempts(const std::string& conninfo,
                                             const std::vector<std::pair<std::string, std::string>>& defaults) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) return {};
  ConnectAttempt all;
  for (const auto& [key, value] : defaults) set_value(all, key.c_str(), value);
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
    if (option->val != nullptr) set_value(all, option->keyword, option->val);
  PQconninfoFree(options);
  // A string that names no host leaves it to the environment, as libpq does.
  const bool named = !value_of(all, "host").empty() || !value_of(all, "hostaddr").empty();
  auto setting = [&](const char* key, const char* variable) {
    const std::string value = value_of(all, key);
    const char* from_environment = std::getenv(variable);
    return value.empty() && from_environment != nullptr ? std::string(from_environment) : value;
  };
  const std::vector<std::string> hosts = split_list(named ? value_of(all, "host") : setting("host", "PGHOST"));
  const std::vector<std::string> addresses =
      split_list(named ? value_of(all, "hostaddr") : setting("hostaddr", "PGHOSTADDR"));
  const std::vector<std::string> ports = split_list(setting("port", "PGPORT"));
  const std::size_t count = std::max(hosts.size(), addresses.size());
  const bool matched = (hosts.empty() || hosts.size() == count) && (addresses.empty() || addresses.size() == count) &&
                       (ports.size() <= 1 || ports.size() == count);
  if (count < 2 || !matched) return {all};
  std::vector<std::string> passes = {setting("target_session_attrs", "PGTARGETSESSIONATTRS")};
  if (passes[0] == "prefer-standby") passes = {"standby", "any"};
  std::vector<ConnectAttempt> attempts;
  for (const std::string& wanted : passes) {
    for (std::size_t i = 0; i < count; ++i) {
      ConnectAttempt one = all;
      if (!hosts.empty()) set_value(one, "host", hosts[i]);
      if (!addresses.empty()) set_value(one, "hostaddr", addresses[i]);
      if (!ports.empty()) set_value(one, "port", ports.size() == 1 ? ports[0] : ports[i]);
      if (!wanted.empty()) set_value(one, "target_session_attrs", wanted);
      attempts.push_back(std::move(one));
    }
  }
  return attempts;
}
