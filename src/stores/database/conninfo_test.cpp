#include "stores/database/conninfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sets or clears an environment variable for the life of a test case.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(SessionAttrs, SeveralHostsAskForTheOneThatTakesChanges) {
  const struct {
    const char* conninfo;
    const char* pghost;  // the environment's, nullptr when unset
    const char* pgtarget;
    bool read_write;
  } cases[] = {
      {"host=db1,db2 dbname=zandorik", nullptr, nullptr, true},
      {"hostaddr=10.0.0.1,10.0.0.2 dbname=zandorik", nullptr, nullptr, true},
      {"postgresql://ann@db1:5432,db2:5433/zandorik", nullptr, nullptr, true},
      {"postgresql://ann@db1,db2/zandorik?sslmode=disable", nullptr, nullptr, true},
      // The second host left empty is libpq's default, still a second host.
      {"host=db1, dbname=zandorik", nullptr, nullptr, true},
      {"host=db1 dbname=zandorik", nullptr, nullptr, false},
      {"postgresql://ann@db1/zandorik", nullptr, nullptr, false},
      {"dbname=zandorik", nullptr, nullptr, false},
      // The string or the environment has chosen already.
      {"host=db1,db2 dbname=zandorik target_session_attrs=any", nullptr, nullptr, false},
      {"postgresql://db1,db2/zandorik?target_session_attrs=prefer-standby", nullptr, nullptr, false},
      {"host=db1,db2 dbname=zandorik", nullptr, "any", false},
      // A string that names no host takes the environment's.
      {"dbname=zandorik", "db1,db2", nullptr, true},
      {"dbname=zandorik", "db1", nullptr, false},
      {"host=db1 dbname=zandorik", "db1,db2", nullptr, false},
      {"this is = not a connection string", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conninfo) + " PGHOST=" + (c.pghost ? c.pghost : "(unset)"));
    ScopedEnv host("PGHOST", c.pghost);
    ScopedEnv addr("PGHOSTADDR", nullptr);
    ScopedEnv target("PGTARGETSESSIONATTRS", c.pgtarget);
    const char* attrs = session_attrs_for(c.conninfo);
    EXPECT_EQ(attrs != nullptr, c.read_write);
    if (attrs != nullptr) {
      EXPECT_STREQ(attrs, "read-write");
    }
  }
}

// The keys an attempt sets that say where it goes and how, as
// "host=db1 port=5432 ...", in this order.
std::string where(const ConnectAttempt& attempt) {
  std::string shown;
  for (const char* key : {"host", "hostaddr", "port", "user", "dbname", "connect_timeout", "target_session_attrs"}) {
    for (std::size_t i = 0; i < attempt.keys.size(); ++i) {
      if (attempt.keys[i] != key) continue;
      shown += (shown.empty() ? "" : " ") + attempt.keys[i] + "=" + attempt.values[i];
    }
  }
  return shown;
}

// Several hosts are tried one by one, each with the rest of the string;
// what libpq would refuse, or a single host, goes to libpq as it is.
TEST(ConnectAttempts, OneAHostWithTheRestOfTheString) {
  const struct {
    const char* conninfo;
    const char* pghost;  // the environment's, nullptr when unset
    const char* pgport;
    std::vector<std::string> attempts;
  } cases[] = {
      {"host=db1,db2 port=5432,5433 dbname=z",
       nullptr,
       nullptr,
       {"host=db1 port=5432 dbname=z connect_timeout=5 target_session_attrs=read-write",
        "host=db2 port=5433 dbname=z connect_timeout=5 target_session_attrs=read-write"}},
      {"host=db1,db2 port=6000 dbname=z connect_timeout=2 target_session_attrs=any",
       nullptr,
       nullptr,
       {"host=db1 port=6000 dbname=z connect_timeout=2 target_session_attrs=any",
        "host=db2 port=6000 dbname=z connect_timeout=2 target_session_attrs=any"}},
      {"postgresql://ann@db1:1,db2:2/z",
       nullptr,
       nullptr,
       {"host=db1 port=1 user=ann dbname=z connect_timeout=5 target_session_attrs=read-write",
        "host=db2 port=2 user=ann dbname=z connect_timeout=5 target_session_attrs=read-write"}},
      {"hostaddr=10.0.0.1,10.0.0.2 dbname=z",
       nullptr,
       "7",
       {"hostaddr=10.0.0.1 port=7 dbname=z connect_timeout=5 target_session_attrs=read-write",
        "hostaddr=10.0.0.2 port=7 dbname=z connect_timeout=5 target_session_attrs=read-write"}},
      {"dbname=z",
       "db1,db2",
       "7",
       {"host=db1 port=7 dbname=z connect_timeout=5 target_session_attrs=read-write",
        "host=db2 port=7 dbname=z connect_timeout=5 target_session_attrs=read-write"}},
      // A standby on any host first, and only then any host.
      {"host=db1,db2 dbname=z target_session_attrs=prefer-standby",
       nullptr,
       nullptr,
       {"host=db1 dbname=z connect_timeout=5 target_session_attrs=standby",
        "host=db2 dbname=z connect_timeout=5 target_session_attrs=standby",
        "host=db1 dbname=z connect_timeout=5 target_session_attrs=any",
        "host=db2 dbname=z connect_timeout=5 target_session_attrs=any"}},
      {"host=db1 dbname=z", "db3,db4", nullptr, {"host=db1 dbname=z connect_timeout=5"}},
      {"dbname=z", nullptr, nullptr, {"dbname=z connect_timeout=5"}},
      // Ports that match no host: libpq says so.
      {"host=db1,db2 port=1,2,3 dbname=z",
       nullptr,
       nullptr,
       {"host=db1,db2 port=1,2,3 dbname=z connect_timeout=5 target_session_attrs=read-write"}},
      {"this is = not a connection string", nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conninfo) + " PGHOST=" + (c.pghost ? c.pghost : "(unset)"));
    ScopedEnv host("PGHOST", c.pghost);
    ScopedEnv port("PGPORT", c.pgport);
    ScopedEnv addr("PGHOSTADDR", nullptr);
    ScopedEnv target("PGTARGETSESSIONATTRS", nullptr);
    std::vector<std::pair<std::string, std::string>> defaults = {{"connect_timeout", "5"}};
    if (const char* attrs = session_attrs_for(c.conninfo)) defaults.emplace_back("target_session_attrs", attrs);
    std::vector<std::string> shown;
    for (const ConnectAttempt& attempt : connect_attempts(c.conninfo, defaults)) shown.push_back(where(attempt));
    EXPECT_EQ(shown, c.attempts);
  }
}

// libpq's messages quote parts of the string; no part of a password may
// come through, while the rest of the message stays as libpq said it.
TEST(MaskedConninfo, NoPartOfAPasswordIsQuoted) {
  const struct {
    const char* conninfo;
    bool unreadable;  // libpq could not read the string
    const char* message;
    const char* shown;
  } cases[] = {
      {"postgresql://ann:pw@nosuchhost.invalid/zk", false,
       "could not translate host name \"nosuchhost.invalid\" to address: Name or service not known",
       "could not translate host name \"nosuchhost.invalid\" to address: Name or service not known"},
      {"host=db password=hunter2 dbname=zk", false, "password \"hunter2\" is wrong",
       "password \"...\" is wrong"},
      {"host=db password='hun ter2' dbname=zk", false, "password \"hun ter2\" is wrong",
       "password \"...\" is wrong"},
      // A "/" in the password ends the user part early: libpq reads the
      // password as a port.
      {"postgresql://clerk:Secret99/x@127.0.0.1:1/zk", false,
       "invalid integer value \"Secret99\" for connection option \"port\"",
       "invalid integer value \"...\" for connection option \"port\""},
      // An unescaped "@" in the password: libpq ends the user part at the
      // first, and reads the rest of the password as the host's start.
      {"postgresql://ann:hunter2@work@host/zk", false,
       "could not translate host name \"work@host\" to address: Name or service not known",
       "could not translate host name \"...\" to address: Name or service not known"},
      {"postgresql://ann:a@b@c@127.0.0.1:1/zk", false,
       "could not translate host name \"b@c@127.0.0.1\" to address: Name or service not known",
       "could not translate host name \"...\" to address: Name or service not known"},
      // What libpq cannot read may be a password whose key was mistyped.
      {"this is = not a connection string", true, "missing \"=\" after \"this\" in connection info string",
       "missing \"=\" after \"...\" in connection info string"},
      {"host=db pasword=hunter2", true, "invalid connection option \"pasword\"",
       "invalid connection option \"pasword\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(masked(c.message, c.conninfo, c.unreadable), c.shown);
  }
}

}  // namespace
