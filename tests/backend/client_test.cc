#include "backend/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

#include "backend/client_common.h"
#include "tests/backend/test_http_server.h"

namespace keldrin::backend {
namespace {

using Sites = std::vector<std::string>;
using std::chrono::milliseconds;

// Short, so that the cases that wait for the limit keep the suite fast.
constexpr milliseconds kLimit{1500};

Result<Sites> failed(std::string_view code) { return Fail(std::string(code)); }

// Results as text, so that a failing check prints them readably.
std::string show(const Result<Sites>& r) {
  if (!r) return "error " + r.error().message();
  std::string text = "sites [";
  for (const std::string& s : *r) text += "\"" + s + "\" ";
  return text + "]";
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A reply with "ok" true and one site, blanks before its closing brace making it `size` bytes.
std::string padded(size_t size) {
  std::string start = R"({"ok":true,"sites":["a.com"])";
  return start + std::string(size - start.size() - 1, ' ') + "}";
}

TEST(ClientTest, Replies) {
  const std::string okOne = R"({"ok":true,"sites":["a.com"]})";
  const Result<Sites> server = failed(kServer);
  struct Row {
    const char* name;
    int status;
    std::string body;
    Result<Sites> want;
  };
  const Row rows[] = {
      {"two sites, unchanged", 200, R"({"ok":true,"sites":["Example.COM"," www.x.org/path "]})",
       Sites{"Example.COM", " www.x.org/path "}},
      {"201", 201, okOne, Sites{"a.com"}},
      {"299", 299, okOne, Sites{"a.com"}},
      {"ok false", 200, R"({"ok":false,"sites":["a.com"]})", server},
      {"500 with ok true", 500, okOne, server},
      {"302 with ok true", 302, okOne, server},
      {"not JSON", 200, "<html>blocked</html>", server},
      {"empty body", 200, "", server},
      {"text after the object", 200, okOne + "x", server},
      {"a list, not an object", 200, "[" + okOne + "]", server},
      {"no ok", 200, R"({"sites":["a.com"]})", server},
      {"ok as text", 200, R"({"ok":"true","sites":["a.com"]})", server},
      {"ok as number", 200, R"({"ok":1,"sites":["a.com"]})", server},
      {"no sites", 200, R"({"ok":true})", Sites{}},
      {"sites null", 200, R"({"ok":true,"sites":null})", Sites{}},
      {"sites a text", 200, R"({"ok":true,"sites":"a.com"})", server},
      {"a site not a text", 200, R"({"ok":true,"sites":["a.com",3]})", server},
      {"other members ignored", 200, R"({"more":[1],"ok":true,"sites":["a.com"],"x":null})",
       Sites{"a.com"}},
      {"exactly 1 MiB", 200, padded(kMaxBody), Sites{"a.com"}},
      {"1 MiB and a byte: cut before the brace", 200, padded(kMaxBody + 1), server},
      {"cut in blanks after the object", 200, okOne + std::string(kMaxBody, ' '), Sites{"a.com"}},
  };
  for (const Row& row : rows) {
    TestHttpServer http({.status = row.status, .body = row.body});
    ASSERT_TRUE(http.listening());
    Result<Sites> got = New(http.URL("/api"), kLimit)->ExtraSites({});
    EXPECT_EQ(show(got), show(row.want)) << row.name;
  }
}

// Only a reply over verified TLS vouches for the time: plain HTTP is not even asked, and a
// server that does not speak TLS on an https address gives nothing. (A verified reply, on Linux:
// client_tls_test.cc.)
TEST(ClientTest, NoTrustedTimeWithoutVerifiedTls) {
  TestHttpServer http({.body = R"({"ok":true})"});
  ASSERT_TRUE(http.listening());
  const std::string plain = http.URL("/api");
  struct Row {
    const char* name;
    std::string url;
    std::string_view want;
  } rows[] = {
      {"plain HTTP", plain, kNotHttps},
      {"plain HTTP, the scheme in capitals", "HTTP" + plain.substr(4), kNotHttps},
      {"an https address answered in plain HTTP", "https" + plain.substr(4), kOffline},
      {"nothing listening", "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/api", kOffline},
  };
  for (const Row& row : rows) {
    // A short limit: the server that answers no TLS leaves the client waiting for it, and any
    // way that exchange ends gives no time.
    Result<int64_t> got = New(row.url, milliseconds(300))->TrustedTime({});
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().message(), row.want) << row.name;
  }
  EXPECT_TRUE(http.Requests().empty());
}

TEST(ClientTest, AsksWithAPlainGetOfTheJoinedAddress) {
  struct Row {
    const char* path;
    const char* requestLine;
  };
  const Row rows[] = {
      {"/api", "GET /api?page=blocklist HTTP/1.1"},
      {"/v1/list", "GET /v1/list?page=blocklist HTTP/1.1"},
      {"", "GET /?page=blocklist HTTP/1.1"},
  };
  for (const Row& row : rows) {
    TestHttpServer http({.body = R"({"ok":true})"});
    ASSERT_TRUE(http.listening());
    EXPECT_EQ(show(New(http.URL(row.path), kLimit)->ExtraSites({})), show(Sites{})) << row.path;
    std::vector<std::string> heads = http.Requests();
    ASSERT_EQ(heads.size(), 1u) << row.path;
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), row.requestLine);
    EXPECT_EQ(lower(heads[0]).find("transfer-encoding"), std::string::npos) << heads[0];
    EXPECT_EQ(lower(heads[0]).find("content-type"), std::string::npos) << heads[0];
  }
}

TEST(ClientTest, RequestURLJoinsAsGiven) {
  EXPECT_TRUE(kDefaultURL.starts_with("https://"));
  struct Row {
    std::string_view url;
    std::string want;
  };
  const Row rows[] = {
      {"", std::string(kDefaultURL) + "?page=blocklist"},
      {"http://h/x", "http://h/x?page=blocklist"},
      {"http://h/x?a=1", "http://h/x?a=1?page=blocklist"},
      {"not an address", "not an address?page=blocklist"},
  };
  for (const Row& row : rows) EXPECT_EQ(RequestURL(row.url), row.want) << row.url;
}

TEST(ClientTest, NothingFetchedIsOffline) {
  TestHttpServer http({.body = R"({"ok":true,"sites":["leak.com"]})"});
  ASSERT_TRUE(http.listening());
  std::string live = "127.0.0.1:" + std::to_string(http.port());
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api"},
      {"file", "file:///etc/passwd"},
      // These schemes would reach the live server if they were let through.
      {"gopher", "gopher://" + live + "/api"},
      {"dict", "dict://" + live + "/d:api"},
      {"ftp", "ftp://" + live + "/api"},
      {"no host", "http://"},
  };
  for (const Row& row : rows) {
    Result<Sites> got = New(row.url, kLimit)->ExtraSites({});
    EXPECT_EQ(show(got), show(failed(kOffline))) << row.name;
  }
  EXPECT_EQ(http.Connections(), 0);
}

// The limit covers the whole exchange: before the head it means no response, after it a body
// that could not be read. A server that keeps sending slowly must not stretch it. The rows run at
// once, each against a server of its own: they all wait out the same limit.
TEST(ClientTest, TimeLimit) {
  struct Row {
    const char* name;
    Script::Mode mode;
    std::string_view want;
  };
  const Row rows[] = {
      {"accepts, never answers", Script::Mode::kSilent, kOffline},
      {"head, then stalls in the body", Script::Mode::kStall, kServer},
      {"head, then a byte every 100 ms", Script::Mode::kDrip, kServer},
  };
  struct Outcome {
    std::unique_ptr<TestHttpServer> http;
    std::string url;
    Result<Sites> got = failed("not run");
    milliseconds took{};
  };
  std::vector<Outcome> outcomes(std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    outcomes[i].http = std::make_unique<TestHttpServer>(Script{.mode = rows[i].mode});
    ASSERT_TRUE(outcomes[i].http->listening()) << rows[i].name;
    outcomes[i].url = outcomes[i].http->URL("/api");
  }
  std::vector<std::thread> threads;
  for (Outcome& outcome : outcomes) {
    threads.emplace_back([&outcome] {
      auto start = std::chrono::steady_clock::now();
      outcome.got = New(outcome.url, kLimit)->ExtraSites({});
      outcome.took =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Outcome& outcome = outcomes[i];
    EXPECT_EQ(show(outcome.got), show(failed(rows[i].want))) << rows[i].name;
    EXPECT_GE(outcome.took, kLimit - milliseconds(200)) << rows[i].name;
    EXPECT_LT(outcome.took, kLimit + milliseconds(2000)) << rows[i].name;
  }
}

// Stopped while the exchange is under way: when nothing arrives (curl looks at the stop request
// only about once a second then) and while the body trickles in.
TEST(ClientTest, AStopRequestGivesUpTheDownloadWithinASecond) {
  using Clock = std::chrono::steady_clock;
  for (Script::Mode mode : {Script::Mode::kSilent, Script::Mode::kDrip}) {
    TestHttpServer http({.mode = mode});
    ASSERT_TRUE(http.listening());
    std::stop_source stop;
    bool underway = false;
    Clock::time_point stopped;
    std::thread stopper([&] {
      underway = http.WaitForExchanges(1, milliseconds(10000));
      stopped = Clock::now();
      stop.request_stop();
    });
    Result<Sites> got = New(http.URL("/api"), milliseconds(20000))->ExtraSites(stop.get_token());
    Clock::time_point end = Clock::now();
    stopper.join();
    EXPECT_TRUE(underway) << static_cast<int>(mode);
    EXPECT_EQ(show(got), show(failed(kStopped))) << static_cast<int>(mode);
    EXPECT_LT(end - stopped, milliseconds(1500)) << static_cast<int>(mode);
  }
}

TEST(ClientTest, OneClientFromSeveralThreads) {
  TestHttpServer http({.body = R"({"ok":true,"sites":["a.com","b.org"]})"});
  ASSERT_TRUE(http.listening());
  std::unique_ptr<app::Backend> client = New(http.URL("/api"), kLimit);
  std::vector<Result<Sites>> results(4, failed("not run"));
  std::vector<std::thread> threads;
  for (Result<Sites>& result : results) {
    threads.emplace_back([&client, &result] { result = client->ExtraSites({}); });
  }
  for (std::thread& t : threads) t.join();
  for (const Result<Sites>& result : results) {
    EXPECT_EQ(show(result), show(Sites{"a.com", "b.org"}));
  }
  EXPECT_EQ(http.Connections(), 4);
}

}  // namespace
}  // namespace keldrin::backend
