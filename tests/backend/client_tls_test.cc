// The trusted time over real TLS: the curl client against a local HTTPS server. The product
// trusts the machine's own roots and nothing else, so the test makes its CA those roots, in a
// mount namespace of its own thread (which needs root; without it the tests are skipped).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/client.h"
#include "tests/backend/tls_server.h"

namespace keldrin::backend {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr int64_t kDateMs = 784'111'777'000;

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
    trusted_ = TrustTestCA();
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
    ASSERT_TRUE(server.ok());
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
    int wantRequests;  // request heads the server got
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
    ASSERT_TRUE(server.ok()) << row.name;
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
