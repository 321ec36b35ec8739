// A small HTTP/1.1 server on 127.0.0.1 for the client tests: it answers every request by one
// script and records the request heads. Runs on a thread of its own; the destructor stops it,
// also while a connection stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::backend {

struct Script {
  enum class Mode {
    kReply,   // status and body, with Content-Length, then close
    kSilent,  // read the request, never answer
    kStall,   // send the head and part of the body, then nothing more
    kDrip,    // send the head, then one byte of the body every 100 ms for 10 seconds
  };
  Mode mode = Mode::kReply;
  int status = 200;
  std::string body;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(Script script);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // False when the server could not start listening.
  bool listening() const;
  uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(std::string_view path) const;
  // The heads of the requests received so far (request line and headers, without the blank line).
  std::vector<std::string> Requests() const;
  // The connections accepted so far.
  int Connections() const;
  // Waits until `n` exchanges are under way: the request read and, where the script sends a
  // head, the head written. False when that takes longer than `timeout`.
  bool WaitForExchanges(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens: one that was just bound and closed again.
uint16_t ClosedPort();

}  // namespace keldrin::backend
