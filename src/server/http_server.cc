// The only file that sees Boost.Beast and Boost.Asio. One thread runs every socket operation
// and timer (none of them blocks); the handler, which may block on the App's lock or hash a
// password, runs on a small pool of workers that grows on demand up to a fixed size. A
// connection is served one request at a time: its next request is read after its reply is
// written.
#include "server/http_server.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
// next request; past this the reply closes the connection instead.
constexpr uint64_t kDrainLimit = 1024 * 1024;
// Connections open at once; past this the server stops accepting until one closes (a client
// then waits in the listen queue).
constexpr size_t kMaxConnections = 512;
// Requests in the handler at once; further ones wait for a worker.
constexpr size_t kMaxWorkers = 16;
// A client that does not take its reply within this is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// After the last reply of a connection, how long unread input is drained before closing, so
// that the client reads the reply before a reset can discard it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
// Pause before accepting again after accept failed (for example, out of file descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : max_(maxThreads) {}
  ~WorkerPool() {
    Stop();
    Join();
  }

  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::exception&) {
        // No new thread: the ones there are take the task when they are free.
      }
    }
    cv_.notify_one();
  }

  // The workers end after the task each one is running; tasks not started are dropped.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(tasks_);
    }
    cv_.notify_all();
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (stopped_) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

class ServerImpl;

// One client connection. Lives as long as an operation or a task holds it; every way out of
// its chain of operations goes through close().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerImpl& server, tcp::socket socket);

  void Start() { readRequest(); }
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

  // Closes the connection at `after` from now unless re-armed or disarmed before.
  void arm(SteadyClock::duration after);
  void disarm() { timer_.expires_at(SteadyClock::time_point::max()); }
  void setBusy(bool busy);

  ServerImpl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 16 * 1024> chunk_;
  Request request_;
  std::optional<http::response<http::string_body>> response_;
  Phase phase_ = Phase::kIdle;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfter_ = false;  // the rest of the body was not read: no further request
  bool head_ = false;
  bool busy_ = false;
  uint64_t bodyRead_ = 0;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Handler handler, ServerOptions options)
      : work_(io_.get_executor()),
        acceptor_(io_),
        retry_(io_),
        handler_(std::move(handler)),
        options_(options),
        pool_(kMaxWorkers) {}

  ~ServerImpl() override {
    Shutdown();
    // A handler still running after the grace period holds on to the App and to this object:
    // wait for it rather than leave it behind.
    pool_.Join();
  }

  Error Listen(const std::string& address, uint16_t port) {
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) return Error("listen " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // No other socket may bind the same address and port, also not one asking to share it.
    if (!ec) {
      acceptor_.set_option(
          asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
      ec.clear();
    }
#else
    // A restart must not wait for the last run's connections to leave TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
      return Error("listen " + address + ":" + std::to_string(port) + ": " + ec.message());
    }
    return Error();
  }

  void Run() {
    accept();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception&) {
          // A handler threw (only running out of memory can): keep serving the others.
        }
      }
    });
  }

  uint16_t Port() const override { return port_; }

  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return;
      shutdown_ = true;
    }
    if (!thread_.joinable()) return;
    SteadyClock::time_point deadline = SteadyClock::now() + options_.shutdownGrace;
    asio::post(io_, [this] {
      stopping_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (const std::weak_ptr<Connection>& weak : connectionsCopy()) {
        if (std::shared_ptr<Connection> c = weak.lock()) c->CloseIfIdle();
      }
      std::lock_guard lock(mu_);
      quiet_ = true;
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [this] { return quiet_ && busy_ == 0; });
    }
    asio::post(io_, [this] {
      for (const std::weak_ptr<Connection>& weak : connectionsCopy()) {
        if (std::shared_ptr<Connection> c = weak.lock()) c->close();
      }
      work_.reset();
      io_.stop();
    });
    thread_.join();
    pool_.Stop();
  }

  // --- For the connections, on the I/O thread unless said otherwise ---

  const Handler& handler() const { return handler_; }  // any thread
  const ServerOptions& options() const { return options_; }
  asio::io_context& io() { return io_; }  // any thread
  WorkerPool& pool() { return pool_; }    // any thread
  bool stopping() const { return stopping_; }

  // Counts the connections with a request in progress, which Shutdown waits for.
  void AddBusy(int delta) {
    std::lock_guard lock(mu_);
    busy_ += delta;
    if (busy_ == 0) cv_.notify_all();
  }

  void Forget(std::list<std::weak_ptr<Connection>>::iterator pos) {
    connections_.erase(pos);
    if (paused_ && !stopping_ && connections_.size() < kMaxConnections) {
      paused_ = false;
      accept();
    }
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (stopping_ || ec == asio::error::operation_aborted) return;
      if (ec) {
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([this](error_code e) {
          if (!e && !stopping_) accept();
        });
        return;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      connections_.push_front(c);
      c->registryPos = connections_.begin();
      c->Start();
      if (connections_.size() < kMaxConnections) {
        accept();
      } else {
        paused_ = true;
      }
    });
  }

  // Closing a connection takes it out of the list: walk over a copy.
  std::vector<std::weak_ptr<Connection>> connectionsCopy() const {
    return {connections_.begin(), connections_.end()};
  }

  asio::io_context io_;  // first, so that it goes last: connections left in it need it
  // Keeps the I/O thread running while every connection waits for the handler and nothing
  // else is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  const Handler handler_;
  const ServerOptions options_;
  WorkerPool pool_;  // after the handler: its destructor waits for the tasks that use it
  uint16_t port_ = 0;
  std::thread thread_;

  // I/O thread only.
  std::list<std::weak_ptr<Connection>> connections_;
  bool paused_ = false;
  bool stopping_ = false;

  std::mutex mu_;  // guards the members below; Shutdown waits on cv_
  std::condition_variable cv_;
  int busy_ = 0;
  bool quiet_ = false;  // no longer accepting, idle connections closed
  bool shutdown_ = false;
};

Connection::Connection(ServerImpl& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

void Connection::close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  setBusy(false);
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  server_.Forget(registryPos);
}

void Connection::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  server_.AddBusy(busy ? 1 : -1);
}

void Connection::arm(SteadyClock::duration after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    // A wait that was superseded may still complete without an error: look at the deadline.
    if (!ec && self->timer_.expiry() <= SteadyClock::now()) self->close();
  });
}

void Connection::readRequest() {
  if (server_.stopping()) {
    close();
    return;
  }
  phase_ = Phase::kIdle;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // the body is cut and drained by hand below
  request_ = Request();
  response_.reset();
  version_ = 11;
  keepAlive_ = closeAfter_ = head_ = false;
  bodyRead_ = 0;
  // Also the time a kept-alive connection may wait for its next request.
  arm(server_.options().headerTimeout);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

bool isMalformed(const error_code& ec) {
  static const error_code kHttp = http::error::bad_version;
  // The end of the stream before or inside a message is the client leaving, not bad HTTP.
  return ec.category() == kHttp.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

void Connection::onHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::header_limit)
    return replyAndClose(431, "431 Request Header Fields Too Large");
  if (isMalformed(ec)) return replyAndClose(400, "400 Bad Request");
  if (ec) return close();

  const auto& msg = parser_->get();
  version_ = msg.version();
  request_.method = std::string(msg.method_string());
  request_.target = std::string(msg.target());
  for (const auto& field : msg) {
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request_.host = HostValue(request_.target, request_.headers);
  if (!ValidTarget(request_.target)) return replyAndClose(400, "400 Bad Request");
  keepAlive_ = msg.keep_alive();
  head_ = msg.method() == http::verb::head;
  if (boost::optional<uint64_t> length = parser_->content_length();
      length && *length > kMaxBody + kDrainLimit) {
    closeAfter_ = true;
  }

  setBusy(true);
  phase_ = Phase::kBody;
  if (parser_->is_done()) return dispatch();
  // The whole body must arrive within one more header time limit.
  arm(server_.options().headerTimeout);
  if (version_ >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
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
  auto& body = parser_->get().body();
  body.data = chunk_.data();
  body.size = chunk_.size();
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void Connection::onBody(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::need_buffer) ec = {};  // the chunk is full: not an error
  if (isMalformed(ec)) return replyAndClose(400, "400 Bad Request");
  if (ec) return close();
  size_t got = chunk_.size() - parser_->get().body().size;
  bodyRead_ += got;
  if (request_.body.size() < kMaxBody) {
    request_.body.append(chunk_.data(), std::min(got, kMaxBody - request_.body.size()));
  }
  if (parser_->is_done()) return dispatch();
  if (bodyRead_ >= kMaxBody && (closeAfter_ || bodyRead_ >= kMaxBody + kDrainLimit)) {
    closeAfter_ = true;
    return dispatch();
  }
  readBody();
}

void Connection::dispatch() {
  phase_ = Phase::kHandler;
  disarm();  // no time limit on the handler: it may wait for the App's lock
  server_.pool().Post([self = shared_from_this()] {
    Response res;
    try {
      res = self->server_.handler()(self->request_);
    } catch (const std::exception&) {
      res = plainText(500, "500 Internal Server Error");
    }
    asio::post(self->server_.io(),
               [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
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
  bool keepAlive = keepAlive_ && !closeAfter_ && !server_.stopping();
  response_->keep_alive(keepAlive);
  if (head_) {
    response_->content_length(res.body.size());
  } else {
    response_->body() = std::move(res.body);
    response_->prepare_payload();
  }
  arm(kWriteTimeout);
  http::async_write(socket_, *response_,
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
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(kLingerTimeout);
  discard();
}

void Connection::discard() {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, size_t) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) return self->close();
    self->discard();
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const std::string& address, uint16_t port,
                                              Handler handler, ServerOptions options) {
  try {
    auto server = std::make_unique<ServerImpl>(std::move(handler), options);
    if (Error err = server->Listen(address, port)) return std::unexpected(err);
    server->Run();
    return server;
  } catch (const std::exception& e) {
    return Fail(std::string("start server: ") + e.what());
  }
}

}  // namespace keldrin::server
