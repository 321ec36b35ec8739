// An HTTPS server on 127.0.0.1 for the trusted-time tests and benchmark, and the way they make
// its CA the machine's trusted roots. Linux, OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keldrin::backend {

inline const std::filesystem::path kTls = KELDRIN_TLS_DIR;

// Makes the test CA the only trusted root of the calling thread's view of the machine, by
// binding it over the system's CA bundle in a mount namespace of its own. Needs root; false
// (errno set) when that cannot be done.
inline bool TrustTestCA() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount((kTls / "ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
               nullptr) == 0;
}

// An HTTPS server on 127.0.0.1 that answers every request with `reply`, one connection at a
// time, on a thread of its own. Counts the request heads it was sent.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::string reply)
      : reply_(std::move(reply)), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_.get(), (kTls / cert).c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_.get(), (kTls / key).c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 && listen(fd_, 4) == 0;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // A client that hangs up first must not end the whole test process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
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
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Bytes that crossed the wire, both ways, TLS records included.
  uint64_t wireBytes() const { return wire_; }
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
      BIO* bio = SSL_get_rbio(ssl.get());
      if (SSL_accept(ssl.get()) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        // Only a whole request head counts: a client that dropped the connection after the
        // handshake (it checks the name last) sent none.
        if (request.find("\r\n\r\n") != std::string::npos) {
          {
            std::lock_guard lock(mu_);
            last_ = request;
          }
          ++requests_;
          SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size()));
        }
        SSL_shutdown(ssl.get());
      }
      wire_ += BIO_number_read(bio) + BIO_number_written(bio);
      ERR_clear_error();
      close(conn);
    }
  }

  const std::string reply_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  bool ok_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> wire_{0};
  std::mutex mu_;  // guards last_
  std::string last_;
  std::thread thread_;
};

}  // namespace keldrin::backend
