// The trusted time over real TLS: the curl client against a local HTTPS server. The product
// trusts the machine's own roots and nothing else, so the test makes its CA those roots, in a
// mount namespace of its own thread (which needs root; without it the tests are skipped).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/client.h"

namespace keldrin::backend {
namespace {

namespace fs = std::filesystem;

const fs::path kTls = KELDRIN_TLS_DIR;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr int64_t kDateMs = 784'111'777'000;

// An HTTPS server on 127.0.0.1 that answers every request with `reply`, one connection at a
// time, on a thread of its own. Counts the requests that got past the handshake.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::string reply)
      : reply_(std::move(reply)), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), (kTls / cert).c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), (kTls / key).c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(fd_);
  }

  std::string URL(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/api";
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), conn);
      if (SSL_accept(ssl.get()) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          last_ = request;
        }
        ++requests_;
        SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl.get());
      }
      ERR_clear_error();
      close(conn);
    }
  }

  const std::string reply_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;  // guards last_
  std::string last_;
  std::thread thread_;
};

std::string replyWith(std::string_view statusLine, std::string_view date) {
  std::string reply(statusLine);
  reply += "\r\n";
  if (!date.empty()) reply += "Date: " + std::string(date) + "\r\n";
  return reply + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

class ClientTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The machine's roots, as this thread sees them, become the test CA alone.
    trusted_ = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount((kTls / "ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                     MS_BIND, nullptr) == 0;
  }
  void SetUp() override {
    if (!trusted_)
      GTEST_SKIP() << "needs root for a mount namespace of its own: " << std::strerror(errno);
  }

  static Result<int64_t> timeFrom(const std::string& url) {
    return New(url, std::chrono::milliseconds(10000))->TrustedTime({});
  }

 private:
  static bool trusted_;
};
bool ClientTlsTest::trusted_ = false;

TEST_F(ClientTlsTest, TheDateOfAVerifiedReplyWhateverItsStatus) {
  for (std::string_view status :
       {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 500 Internal Server Error"}) {
    TlsServer server("server.pem", "server-key.pem", replyWith(status, kDate));
    Result<int64_t> got = timeFrom(server.URL());
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().message();
    EXPECT_EQ(*got, kDateMs) << status;
    // The head only, for the list's own address.
    EXPECT_TRUE(server.lastRequest().starts_with("HEAD /api?page=blocklist HTTP/1.1\r\n"))
        << server.lastRequest();
  }
}

TEST_F(ClientTlsTest, NoTimeFromAReplyThatCouldNotVouchForIt) {
  struct Row {
    const char* name;
    const char* cert;
    const char* key;
    std::string_view date;
    std::string_view scheme;  // the address as the client is given it
    std::string_view host;
    std::string_view want;
    int wantRequests;  // requests that got past the handshake
  } rows[] = {
      {"plain HTTP is not even asked", "server.pem", "server-key.pem", kDate, "http", "127.0.0.1",
       kNotHttps, 0},
      {"a chain no root vouches for", "stranger.pem", "stranger-key.pem", kDate, "https",
       "127.0.0.1", kOffline, 0},
      {"a name the certificate does not hold", "server.pem", "server-key.pem", kDate, "https",
       "localhost", kOffline, 0},
      {"no Date", "server.pem", "server-key.pem", "", "https", "127.0.0.1", kNoDate, 1},
      {"a Date that is no date", "server.pem", "server-key.pem", "yesterday", "https", "127.0.0.1",
       kNoDate, 1},
  };
  for (const Row& row : rows) {
    TlsServer server(row.cert, row.key, replyWith("HTTP/1.1 200 OK", row.date));
    std::string url = std::string(row.scheme) + "://" + std::string(row.host) + ":" +
                      std::to_string(server.port()) + "/api";
    Result<int64_t> got = timeFrom(url);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().message(), row.want) << row.name;
    EXPECT_EQ(server.requests(), row.wantRequests) << row.name;
  }
}

}  // namespace
}  // namespace keldrin::backend
