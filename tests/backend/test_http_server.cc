/*
 * Serves scripted HTTP replies through Boost.Asio, with one background thread running the accept
 * loop and the handlers of each connection. A connection reads one request head, records it, then
 * replies, stays silent, stalls or drips as the script's mode says. Since those handlers share a
 * single thread, a connection's own members need no lock; the mutex is for the records that test
 * threads read at the same time. A mode counts its exchange as under way only once its head, if it
 * sends one, is written.
 */
#include "tests/backend/test_http_server.h"

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace keldrin::backend {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the connections read and record.
struct Shared {
  // Set before the io thread starts and only read after that, so it needs no lock.
  Script script;
  std::mutex mu;                    // guards heads, connections and underway
  std::condition_variable changed;  // underway grew
  std::vector<std::string> heads;
  int connections = 0;
  int underway = 0;

  // Takes the mutex itself, so the caller must not hold it: std::mutex is not recursive.
  void Underway() {
    std::lock_guard lock(mu);
    ++underway;
    changed.notify_all();
  }
};

constexpr int kDripBytes = 100;
constexpr std::chrono::milliseconds kDripEvery{100};

std::string reasonFor(int status) { return status / 100 == 2 ? "OK" : "Status"; }

// One connection, kept alive by the handlers that wait on it. When the server stops, the
// io_context drops those handlers and with them the connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  // Must run on an object already owned by a shared_ptr, since shared_from_this() throws
  // otherwise; that is why the constructor does not start the read.
  void Start() {
    asio::async_read_until(socket_, in_, "\r\n\r\n",
                           [self = shared_from_this()](error_code ec, size_t n) {
                             if (!ec) self->Respond(n);
                           });
  }

 private:
  void Respond(size_t headSize) {
    // The read may have taken in bytes past the blank line, so only headSize counts. It includes
    // the four bytes of "\r\n\r\n": for "GET / HTTP/1.1\r\n\r\n" it is 18, and 14 are kept.
    std::string head(asio::buffers_begin(in_.data()),
                     asio::buffers_begin(in_.data()) + static_cast<std::ptrdiff_t>(headSize - 4));
    in_.consume(headSize);
    {
      // Recorded before anything is sent, so a client that has its reply will find its head in
      // Requests(). The block releases the lock before Underway() takes it.
      std::lock_guard lock(server_.mu);
      server_.heads.push_back(head);
    }
    const Script& script = server_.script;
    std::string status = "HTTP/1.1 " + std::to_string(script.status) + " " +
                         reasonFor(script.status) + "\r\nConnection: close\r\n";
    switch (script.mode) {
      case Script::Mode::kReply:
        // async_write does not copy the bytes, so they live in a member that lasts until the
        // handler has run.
        out_ = status + "Content-Length: " + std::to_string(script.body.size()) + "\r\n\r\n" +
               script.body;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return;
                            self->server_.Underway();
                            self->socket_.shutdown(tcp::socket::shutdown_send, ec);
                          });
        break;
      case Script::Mode::kSilent:
        server_.Underway();
        WaitForClose();
        break;
      case Script::Mode::kStall:
        // Promises 1000 bytes and sends 11, which leaves the client waiting for the other 989.
        out_ = status + "Content-Length: 1000\r\n\r\n{\"ok\":true,";
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return;
                            self->server_.Underway();
                            self->WaitForClose();
                          });
        break;
      case Script::Mode::kDrip:
        out_ = status + "Content-Length: " + std::to_string(kDripBytes) + "\r\n\r\n";
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return;
                            self->server_.Underway();
                            self->Drip(kDripBytes);
                          });
        break;
    }
  }

  // Holds the connection open until the client closes it or the server stops.
  void WaitForClose() {
    // The pending read keeps the connection alive through `self`; whatever arrives is thrown away,
    // and an error such as end of stream lets the connection go.
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (!ec) self->WaitForClose();
                            });
  }

  void Drip(int left) {
    // With no further handler holding `self`, the connection is destroyed and its socket closes.
    if (left == 0) return;
    timer_.expires_after(kDripEvery);
    timer_.async_wait([self = shared_from_this(), left](error_code ec) {
      if (ec) return;
      asio::async_write(self->socket_, asio::buffer(" ", 1), [self, left](error_code e, size_t) {
        if (!e) self->Drip(left - 1);
      });
    });
  }

  Shared& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf in_;
  std::string out_;
  char scratch_[256];
};

}  // namespace

struct TestHttpServer::Impl {
  // First, so that it goes last: dropping its handlers drops the connections they hold.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Shared shared;
  bool ok = false;
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(shared.mu);
        ++shared.connections;
      }
      // The handlers started here hold the only lasting references to the connection.
      std::make_shared<Connection>(shared, std::move(socket))->Start();
      // Asks for the next client; the waiting accept also keeps io.run() from returning for lack
      // of work.
      Accept();
    });
  }
};

TestHttpServer::TestHttpServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->shared.script = std::move(script);
  error_code ec;
  // Port 0 lets the system choose a free one, which port() reads back.
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol(), ec);
  if (!ec) impl_->acceptor.bind(local, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  impl_->ok = !ec;
  if (!impl_->ok) return;
  // Comes before the thread starts, because run() returns at once when nothing is pending.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->io.stop();
  // Joined before impl_ is freed, as the thread uses it; there is no thread when listening failed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool TestHttpServer::listening() const { return impl_->ok; }

uint16_t TestHttpServer::port() const {
  error_code ec;
  tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::string TestHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<std::string> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->shared.heads;
}

int TestHttpServer::Connections() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->shared.connections;
}

bool TestHttpServer::WaitForExchanges(int n, std::chrono::milliseconds timeout) const {
  Shared& shared = impl_->shared;
  std::unique_lock lock(shared.mu);
  // The count never falls, so exchanges that got under way before this call are included.
  return shared.changed.wait_for(lock, timeout, [&] { return shared.underway >= n; });
}

uint16_t ClosedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  // Read while the acceptor is still open, since a closed one has no endpoint; 0 means that
  // opening or binding failed.
  uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
  acceptor.close(ec);
  return port;
}

}  // namespace keldrin::backend
