// The only file that sees Boost.Beast and Boost.Asio. One thread runs every socket operation and
// timer (none of them blocks); the handler, which may wait for a pass or hash a password, runs on
// Asio's thread pool. Each connection is a Beast tcp_stream whose own timer bounds every read and
// write, and Beast's parser reads requests within the header and body limits. A connection is
// served one request at a time: its next request is read after its reply is written.
#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "server/handler.h"

namespace keldrin::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Browsers send every cookie of "localhost", whatever port set it, so headers can be long.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Body bytes read and thrown away after the kept part, so that the connection can carry its
// next request; past this the request is refused (the handler gets no body) and the connection
// closed.
constexpr uint64_t kDrainLimit = 1024 * 1024;
// Threads that run the handler; requests beyond wait for one.
constexpr size_t kWorkers = 16;
// A client that does not take its reply within this is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// After the last reply of a connection, how long unread input is drained before closing, so
// that the client reads the reply before a reset can discard it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
// Pause before accepting again after accept failed (for example, out of file descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A body that keeps its first kMaxBody bytes and drops the rest as it arrives, so that an
// oversized body costs no memory and the connection can go on to its next request.
struct CappedBody {
  struct value_type {
    std::string kept;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        size_t room = kMaxBody - std::min(kMaxBody, body_.kept.size());
        size_t keep = std::min(room, b.size());
        body_.kept.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.cut = true;
        taken += b.size();
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<CappedBody>;

class Connection;

// What the connections and the handler's tasks use, shared with the server: a handler that
// outlasts the shutdown finds all of it still there when it returns.
struct Core : std::enable_shared_from_this<Core> {
  Core(Server::Handler h, ServerOptions o)
      : handler(std::move(h)), options(o), work(io.get_executor()), acceptor(io), retry(io) {}

  asio::io_context io;  // first, so that it goes last: what is left in it needs it
  const Server::Handler handler;
  const ServerOptions options;
  // Keeps the I/O thread running while every connection waits for the handler.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  // The server's thread pool, used by the I/O thread until the server has joined it.
  asio::thread_pool* pool = nullptr;

  // I/O thread only. Oldest first: the first idle one is the one cut when the limit is reached.
  std::list<std::weak_ptr<Connection>> connections;
  bool paused = false;
  bool stopping = false;

  Mutex mu;
  CondVar settled;                     // quiet or busy changed: Shutdown waits on it
  int busy GUARDED_BY(mu) = 0;         // connections with a request in progress
  bool quiet GUARDED_BY(mu) = false;   // no longer accepting, idle connections closed
  bool ioGone GUARDED_BY(mu) = false;  // the I/O thread has ended: replies have nowhere to go
  bool shutdown GUARDED_BY(mu) = false;

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void AddBusy(int delta) EXCLUDES(mu) {
    MutexLock lock(mu);
    busy += delta;
    if (busy == 0) settled.NotifyAll();
  }

  void Accept();
  void Forget(std::list<std::weak_ptr<Connection>>::iterator pos);
  // Closes the oldest connection but `spare` that has not sent a whole request; false when there
  // is none.
  bool CutOldestIdle(const Connection* spare);
  // Closing a connection takes it out of the list: walk over a copy.
  std::vector<std::weak_ptr<Connection>> ConnectionsCopy() const {
    return {connections.begin(), connections.end()};
  }
};

// One client connection. Lives as long as an operation or a task holds it; every way out of its
// chain of operations goes through close().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket socket)
      : keep_(core.shared_from_this()), core_(core), stream_(std::move(socket)) {}

  void Start() { readRequest(); }
  // Whether the connection is waiting for a request (or for its body, or lingering): cutting it
  // loses no reply.
  bool Idle() const {
    return phase_ == Phase::kIdle || phase_ == Phase::kBody || phase_ == Phase::kLinger;
  }
  // At shutdown: closes the connection unless a request is being served on it.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kLinger) close();
  }
  void close();

  std::list<std::weak_ptr<Connection>>::iterator registryPos;

 private:
  enum class Phase { kIdle, kBody, kHandler, kWrite, kLinger, kClosed };

  void readRequest();
  void onHeader(error_code ec);
  void readBody();
  void onBody(error_code ec);
  void dispatch();
  void write(Response res);
  void onWrite(error_code ec, bool keepAlive);
  void linger();
  void discard();
  void replyAndClose(int status, std::string_view message);
  void setBusy(bool busy);

  // The socket and its timer belong to the core's io_context: the core must outlive them, even
  // when the last holder of the connection is a handler task that ends after the shutdown.
  std::shared_ptr<Core> keep_;
  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::array<char, 16 * 1024> drain_;
  Request request_;
  std::optional<http::response<http::string_body>> response_;
  Phase phase_ = Phase::kIdle;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfter_ = false;  // no further request on this connection
  bool head_ = false;
  bool busy_ = false;
};

void Core::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](error_code e) {
        if (!e && !stopping) Accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(c);
    c->registryPos = std::prev(connections.end());
    c->Start();
    // Past the limit, a client that holds a connection without asking anything gives way to the
    // newcomer; when every other connection is serving a request, new ones wait in the listen
    // queue.
    if (connections.size() > options.maxConnections && !CutOldestIdle(c.get())) {
      paused = true;
      return;
    }
    Accept();
  });
}

bool Core::CutOldestIdle(const Connection* spare) {
  for (const std::weak_ptr<Connection>& weak : ConnectionsCopy()) {
    std::shared_ptr<Connection> c = weak.lock();
    if (c && c.get() != spare && c->Idle()) {
      c->close();
      return true;
    }
  }
  return false;
}

void Core::Forget(std::list<std::weak_ptr<Connection>>::iterator pos) {
  connections.erase(pos);
  if (paused && !stopping && connections.size() <= options.maxConnections) {
    paused = false;
    Accept();
  }
}

void Connection::close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  setBusy(false);
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  core_.Forget(registryPos);
}

void Connection::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  core_.AddBusy(busy ? 1 : -1);
}

void Connection::readRequest() {
  if (core_.stopping) {
    close();
    return;
  }
  phase_ = Phase::kIdle;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kMaxBody + kDrainLimit);
  request_ = Request();
  response_.reset();
  version_ = 11;
  keepAlive_ = closeAfter_ = head_ = false;
  // Also the time a kept-alive connection may wait for its next request.
  stream_.expires_after(core_.options.headerTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

bool isMalformed(const error_code& ec) {
  static const error_code kHttp = http::error::bad_version;
  // The end of the stream before or inside a message is the client leaving, not bad HTTP.
  return ec.category() == kHttp.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Whether the request's framing is one the parser read as it was meant: a Transfer-Encoding is
// only understood when its last coding is "chunked" (and then the parser reads chunks); any
// other would leave the body's bytes to be read as the next request.
bool framingUnderstood(const Parser& parser) {
  const auto& msg = parser.get();
  if (msg.find(http::field::transfer_encoding) == msg.end()) return true;
  return parser.chunked();
}

void Connection::onHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::header_limit) {
    return replyAndClose(431, "431 Request Header Fields Too Large");
  }
  // A declared length past the limit: the body is never read, and the handler hears of it.
  const bool tooLong = ec == http::error::body_limit;
  if (!tooLong && isMalformed(ec)) return replyAndClose(400, "400 Bad Request");
  if (ec && !tooLong) return close();

  const auto& msg = parser_->get();
  version_ = msg.version();
  request_.method = std::string(msg.method_string());
  request_.target = std::string(msg.target());
  for (const auto& field : msg) {
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request_.host = HostValue(request_.target, request_.headers);
  if (!ValidTarget(request_.target) || !framingUnderstood(*parser_)) {
    return replyAndClose(400, "400 Bad Request");
  }
  keepAlive_ = msg.keep_alive();
  head_ = msg.method() == http::verb::head;

  setBusy(true);
  phase_ = Phase::kBody;
  if (tooLong) {
    request_.bodyCut = true;
    closeAfter_ = true;
    return dispatch();
  }
  if (parser_->is_done()) return dispatch();
  // The whole body must arrive within one more header time limit.
  stream_.expires_after(core_.options.headerTimeout);
  if (version_ >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code e, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (e) return self->close();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Connection::readBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void Connection::onBody(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  // Past the drain limit the rest is not read: the reply closes the connection.
  const bool tooLong = ec == http::error::body_limit;
  if (!tooLong && isMalformed(ec)) return replyAndClose(400, "400 Bad Request");
  if (ec && !tooLong) return close();
  CappedBody::value_type& body = parser_->get().body();
  // Past the drain limit the handler gets no body at all, as for a declared length past it: such
  // a request is refused whatever it starts with.
  if (!tooLong) request_.body = std::move(body.kept);
  request_.bodyCut = body.cut || tooLong;
  if (tooLong) closeAfter_ = true;
  dispatch();
}

void Connection::dispatch() {
  phase_ = Phase::kHandler;
  // No time limit on the handler: it may wait for a pass.
  stream_.expires_never();
  asio::post(*core_.pool, [self = shared_from_this()] {
    Core& core = self->core_;
    Response res;
    try {
      res = core.handler(self->request_);
    } catch (const std::exception& e) {
      // The path only: a query may carry what the user typed.
      const std::string& target = self->request_.target;
      core.Log("settings page: " + self->request_.method + " " +
               target.substr(0, target.find('?')) + ": " + e.what());
      res = plainText(500, "500 Internal Server Error");
    }
    MutexLock lock(core.mu);
    if (core.ioGone) return;  // shut down meanwhile: the connection is closed
    asio::post(core.io, [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
  });
}

void Connection::replyAndClose(int status, std::string_view message) {
  closeAfter_ = true;
  write(plainText(status, message));
}

void Connection::write(Response res) {
  if (phase_ == Phase::kClosed) return;  // closed by Shutdown while the handler ran
  phase_ = Phase::kWrite;
  response_.emplace(static_cast<http::status>(res.status), version_);
  for (const auto& [name, value] : res.headers) response_->insert(name, value);
  bool keepAlive = keepAlive_ && !closeAfter_ && !core_.stopping;
  response_->keep_alive(keepAlive);
  if (head_) {
    response_->content_length(res.body.size());
  } else {
    response_->body() = std::move(res.body);
    response_->prepare_payload();
  }
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, *response_,
                    [self = shared_from_this(), keepAlive](error_code ec, size_t) {
                      self->onWrite(ec, keepAlive);
                    });
}

void Connection::onWrite(error_code ec, bool keepAlive) {
  if (phase_ == Phase::kClosed) return;
  setBusy(false);
  if (ec) return close();
  if (!keepAlive) return linger();
  readRequest();
}

void Connection::linger() {
  phase_ = Phase::kLinger;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTimeout);
  discard();
}

void Connection::discard() {
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) return self->close();
    self->discard();
  });
}

class ServerImpl final : public Server {
 public:
  ServerImpl(Handler handler, ServerOptions options)
      : core_(std::make_shared<Core>(std::move(handler), options)) {}

  ~ServerImpl() override { Shutdown(); }

  Error Listen(const std::string& address, uint16_t port) {
    tcp::acceptor& acceptor = core_->acceptor;
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) return Error("listen " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // No other socket may bind the same address and port, also not one asking to share it.
    if (!ec) {
      acceptor.set_option(
          asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
      ec.clear();
    }
#else
    // A restart must not wait for the last run's connections to leave TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor.local_endpoint(ec).port();
    if (ec) {
      return Error("listen " + address + ":" + std::to_string(port) + ": " + ec.message());
    }
    return Error();
  }

  void Run() {
    // Only once listening: a start that finds the port taken, retried every few seconds, costs
    // no threads.
    pool_ = std::make_unique<asio::thread_pool>(kWorkers);
    core_->pool = pool_.get();
    core_->Accept();
    thread_ = std::thread([core = core_] {
      for (;;) {
        try {
          core->io.run();
          return;
        } catch (const std::exception& e) {
          // A completion threw (only running out of memory can): keep serving the others.
          core->Log(std::string("settings page: ") + e.what());
        }
      }
    });
  }

  uint16_t Port() const override { return port_; }

  void Shutdown() override {
    Core& core = *core_;
    {
      MutexLock lock(core.mu);
      if (core.shutdown) return;
      core.shutdown = true;
    }
    if (!thread_.joinable()) return;
    SteadyClock::time_point deadline = SteadyClock::now() + core.options.shutdownGrace;
    asio::post(core.io, [&core] {
      core.stopping = true;
      error_code ignored;
      core.acceptor.close(ignored);
      core.retry.cancel();
      for (const std::weak_ptr<Connection>& weak : core.ConnectionsCopy()) {
        if (std::shared_ptr<Connection> c = weak.lock()) c->CloseIfIdle();
      }
      MutexLock lock(core.mu);
      core.quiet = true;
      core.settled.NotifyAll();
    });
    bool finished = false;
    {
      MutexLock lock(core.mu);
      auto settledNow = [&core]() REQUIRES(core.mu) { return core.quiet && core.busy == 0; };
      while (!settledNow() && core.settled.WaitUntil(core.mu, deadline)) {
      }
      finished = settledNow();
    }
    asio::post(core.io, [&core] {
      for (const std::weak_ptr<Connection>& weak : core.ConnectionsCopy()) {
        if (std::shared_ptr<Connection> c = weak.lock()) c->close();
      }
      core.work.reset();
      core.io.stop();
    });
    thread_.join();
    {
      MutexLock lock(core.mu);
      core.ioGone = true;
    }
    // What was queued for the I/O thread lets its (closed) connections go.
    core.io.restart();
    core.io.poll();
    if (finished) {
      pool_->join();
      return;
    }
    // A handler is still running: it keeps what it uses (the Core, its connection) alive, and
    // the pool is joined elsewhere, so that the shutdown keeps its time limit.
    pool_->stop();
    asio::thread_pool* pool = pool_.release();
    try {
      std::thread([pool] {
        pool->join();
        delete pool;
      }).detach();
    } catch (const std::exception&) {
      // No thread to wait for it: left to end with the process.
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<asio::thread_pool> pool_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const std::string& address, uint16_t port,
                                              Handler handler, ServerOptions options) {
  try {
    auto server = std::make_unique<ServerImpl>(std::move(handler), options);
    if (Error err = server->Listen(address, port)) return err;
    server->Run();
    return server;
  } catch (const std::exception& e) {
    return Fail(std::string("start server: ") + e.what());
  }
}

}  // namespace keldrin::server
