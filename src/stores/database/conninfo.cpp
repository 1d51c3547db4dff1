#include "stores/database/conninfo.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

namespace {

bool several(const char* hosts) { return hosts != nullptr && std::strchr(hosts, ',') != nullptr; }

}  // namespace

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
