// The HTTP server of the settings page and its API: Boost.Beast on Boost.Asio, kept to one
// translation unit because the templates compile slowly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http.h"

namespace keldrin::server {

struct ServerOptions {
  // Limit for reading a request's header (and for waiting for the next request on a kept-alive
  // connection); a client that is slower is dropped.
  std::chrono::milliseconds headerTimeout{10000};
  // How long Shutdown waits for requests in progress.
  std::chrono::milliseconds shutdownGrace{3000};
  // Connections open at once. At the limit, the oldest connection that has not sent a whole
  // request is closed for a new one; when all are serving requests, new ones wait to be accepted.
  size_t maxConnections = 512;
  // Where the server tells of a failure no reply shows: a handler that threw (answered 500), or
  // an I/O completion that threw. May be called from several threads at once.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  // May be called from several threads at once; may block (an action waits for its pass).
  using Handler = std::function<Response(const Request&)>;

  virtual ~Server() = default;

  // Listens on address:port (port 0: any free port) and serves until Shutdown. Fails when the
  // address cannot be bound (for example, the port is taken).
  static Result<std::unique_ptr<Server>> Start(const std::string& address, uint16_t port,
                                               Handler handler, ServerOptions options = {});

  // The port actually listened on.
  virtual uint16_t Port() const = 0;

  // Stops accepting, waits at most shutdownGrace for requests in progress, then closes every
  // connection; returns within shutdownGrace and a little more whatever the handler does (a
  // handler still running keeps what it uses and ends on its own). Safe to call more than once;
  // the destructor calls it.
  virtual void Shutdown() = 0;
};

}  // namespace keldrin::server
