#include "database_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "pg_server.h"

Proxy::Proxy(Rule rule, bool tcp, Rewrite rewrite)
    : rule_(std::move(rule)),
      rewrite_(std::move(rewrite)),
      upstream_(PgServer::shared().socket_path()),
      listener_(tcp, 16) {
  listener_.start([this](int client, int number) {
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    upstream_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      relay(number, client, server);
    } else {
      close(client);
    }
    close(server);
  });
}

void Proxy::relay(int number, int client, int server) {
  std::string from_client, from_server;
  bool starting = true;  // the program's messages have no type byte yet
  int encryption = 0;    // requests for encryption awaiting their one-byte answer
  int readies = 0;
  bool server_open = true;
  Act state = Act::kPass;
  char buffer[65536];
  while (!listener_.stopping()) {
    pollfd fds[2] = {{state == Act::kPass ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      from_client.append(buffer, static_cast<std::size_t>(got));
      while (starting && from_client.size() >= 8 && from_client.size() >= be32(from_client, 0)) {
        const uint32_t code = be32(from_client, 4);
        if (code == 80877103 || code == 80877104) ++encryption;  // SSLRequest, GSSENCRequest
        if (code == 196608) starting = false, startup_ = true;   // protocol 3.0
        if (write(server, from_client.data(), be32(from_client, 0)) < 0) break;
        from_client.erase(0, be32(from_client, 0));
      }
      if (!starting && !pass_on(number, from_client, server)) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t got = read(server, buffer, sizeof buffer);
      // A hung network brings the program no word of the server's end.
      if (got <= 0 && state == Act::kHold) server_open = false;
      if (got <= 0 && state != Act::kHold) break;
      if (got > 0 && state == Act::kPass) from_server.append(buffer, static_cast<std::size_t>(got));
    }
    while (state == Act::kPass && !from_server.empty()) {
      std::size_t size = 1;
      if (encryption == 0) {
        if (from_server.size() < 5) break;
        size = 1 + be32(from_server, 1);
        if (from_server.size() < size) break;
      }
      ServerMessage message{number, readies, from_server[0],
                            from_server.substr(size > 1 ? 5 : 1, size > 1 ? size - 5 : 0)};
      state = rule_(message);
      if (state != Act::kPass) {
        ++acted_;
        break;
      }
      if (write(client, from_server.data(), size) != static_cast<ssize_t>(size)) break;
      if (encryption > 0) --encryption;
      if (message.type == 'Z') ++readies;
      from_server.erase(0, size);
    }
    if (state == Act::kCut) break;
    if (state == Act::kStrand && client >= 0) {
      close(client);
      client = -1;
    }
  }
  if (client >= 0) close(client);
}

bool Proxy::pass_on(int number, std::string& from_client, int server) {
  if (!rewrite_) {
    const bool sent = from_client.empty() || write(server, from_client.data(), from_client.size()) >= 0;
    from_client.clear();
    return sent;
  }
  while (from_client.size() >= 5 && from_client.size() >= 1 + be32(from_client, 1)) {
    const std::size_t size = 1 + be32(from_client, 1);
    ClientMessage message{number, from_client[0], from_client.substr(5, size - 5)};
    from_client.erase(0, size);
    rewrite_(message);
    const uint32_t length = static_cast<uint32_t>(message.body.size() + 4);
    std::string out(1, message.type);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift & 0xff));
    out += message.body;
    if (write(server, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  }
  return true;
}

Act hold_all(const ServerMessage&) { return Act::kHold; }

FalseCommit commit_lost_and_reported_made() {
  // The connection whose commit became a rollback, once one has.
  auto turned = std::make_shared<std::atomic<int>>(-1);
  FalseCommit trick;
  trick.rewrite = [turned](ClientMessage& m) {
    const std::string commit("COMMIT", 7);  // with its NUL
    int none = -1;
    if (m.type == 'Q' && m.body == commit && turned->compare_exchange_strong(none, m.connection)) {
      m.body = std::string("ROLLBACK", 9);
      return;
    }
    // A Parse message: the statement's name, its text, then its parameters.
    const std::size_t text = m.body.find('\0') + 1;
    const std::string asked = "SELECT txid_status($1)";
    if (m.type == 'P' && m.body.compare(text, asked.size() + 1, asked.c_str(), asked.size() + 1) == 0)
      m.body.replace(text, asked.size(), "SELECT CASE WHEN $1::text IS NULL THEN NULL ELSE text 'committed' END");
  };
  trick.rule = [turned](const ServerMessage& m) {
    return m.connection == turned->load() && m.is('C', "ROLLBACK") ? Act::kCut : Act::kPass;
  };
  return trick;
}

Rule at_first_commit(Act act, bool later_too) {
  return [act, later_too](const ServerMessage& m) {
    if (m.connection > 0) return later_too ? Act::kHold : Act::kPass;
    return m.is('C', "COMMIT") ? act : Act::kPass;
  };
}

bool answers_the_import_insert(const ServerMessage& m) {
  // A RowDescription of one column, "ord".
  return m.type == 'T' && m.body.compare(0, 6, std::string("\0\1ord\0", 6)) == 0;
}

RunResult run_with(const TempDir& dir, const std::string& conninfo, const std::vector<std::string>& arguments,
                   const std::string& keys) {
  RunOptions options = with_database(conninfo);
  options.arguments = arguments;
  return run_program(dir.path(), keys, options);
}

std::string database_of(const TempDir& dir, const std::string& users) {
  const std::string db = PgServer::shared().fresh_database();
  dir.write("old.txt", users);
  RunResult imported = run_with(dir, db, {"--import", dir.file("old.txt")});
  if (imported.exit_status != 0) {
    ADD_FAILURE() << "the import failed: " << imported.err;
    return "";
  }
  return db;
}

std::string database_with_ann(const TempDir& dir) {
  return database_of(dir, "ann " + token_for("a") + " " + kFree + "\n");
}

std::string utf8_database() {
  static int made = 0;
  const std::string name = "utf8_" + std::to_string(++made);
  run_sql(PgServer::shared().conninfo("postgres"),
          "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  return PgServer::shared().conninfo(name);
}

void at_once(std::size_t n, const std::function<void(std::size_t)>& each) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(each, i);
  for (std::thread& t : threads) t.join();
}

std::vector<std::string> hidden_temporaries(const TempDir& dir, const std::string& file) {
  const std::string prefix = "." + file + ".zandorik-tmp-";
  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

bool wait_for_hidden_temporary(const TempDir& dir, const std::string& file) {
  return wait_until([&] { return !hidden_temporaries(dir, file).empty(); });
}
