// What the tests' stand-ins for a server share: PostgreSQL's wire numbers,
// and a listener that serves each connection in a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

// The big-endian 32-bit number at bytes[at], as the protocol writes lengths.
// REQUIRES: bytes holds four bytes from at.
uint32_t be32(const std::string& bytes, std::size_t at);

// A typed message of the protocol: type, its length, body.
std::string wire_message(char type, const std::string& body);

// Listens as a server's socket directory would, or on a port of 127.0.0.1,
// and hands each connection to serve, in a thread of its own, until it is
// stopped.
class WireListener {
 public:
  WireListener(bool tcp, int backlog);
  // Stops, as stop() does.
  ~WireListener();
  WireListener(const WireListener&) = delete;
  WireListener& operator=(const WireListener&) = delete;

  // Starts accepting. serve owns the connection it is given, numbered from
  // 0 in the order they came, and returns soon once stopping() is true.
  // false when it could not listen.
  bool start(std::function<void(int client, int number)> serve);
  // Stops accepting and waits for every connection's thread to end.
  void stop();
  // Whether stop() was called: serve's cue to return.
  bool stopping() const { return stop_; }
  // What a connection string needs to reach it; "" when it could not
  // listen.
  const std::string& host() const { return host_; }

 private:
  void accept_all();

  TempDir dir_;
  std::string host_;
  int listener_ = -1;
  std::function<void(int, int)> serve_;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> served_;
};
