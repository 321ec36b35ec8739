// The server over real loopback sockets, with requests written by hand: the guard and the routes
// as a browser or an attacker reaches them, and the connection handling (time limits,
// keep-alive, bodies, bad HTTP, concurrency, shutdown). Portable: the Windows build runs the
// same tests under Wine.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/handler.h"
#include "server/page.h"
#include "tests/app/app_fixture.h"
#include "tests/server/status_text.h"

namespace keldrin::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "5f0c2a9be1d84f7a93c6e02b4d7a1f38c9e5b06d2a4f8c17";
constexpr std::string_view kEarlierToken = "a41d9e07c3b85f2e6d190a7c4b3e8f52d06a9c1e7b4f3a28";

// One client connection on its own io_context; every wait is bounded.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Starts writing without waiting: the bytes go out while the client waits for replies.
  void SendInBackground(std::string bytes) {
    background_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(background_), [](error_code, size_t) {});
  }

  // One response as it came: the head and a body of Content-Length bytes (none after a HEAD
  // request). "" when the connection ends or the response is not complete in time.
  std::string Read(bool afterHead = false, SteadyClock::duration timeout = 10s) {
    size_t headSize = 0;
    error_code ec =
        await([&](auto done) { asio::async_read_until(socket_, in_, "\r\n\r\n", std::move(done)); },
              timeout, &headSize);
    if (ec) return "";
    std::string text = take(headSize);
    size_t length = afterHead ? 0 : contentLength(text);
    if (in_.size() < length) {
      size_t missing = length - in_.size();
      ec = await(
          [&](auto done) {
            asio::async_read(socket_, in_, asio::transfer_exactly(missing), std::move(done));
          },
          timeout);
      if (ec) return "";
    }
    return text + take(length);
  }

  // Whether the server ends the connection within the time; what it sent before goes to `sent`.
  bool EndedWithin(SteadyClock::duration timeout, std::string* sent = nullptr) {
    SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    std::string got = take(in_.size());
    bool ended = false;
    while (!ended) {
      char buf[4096];
      size_t n = 0;
      error_code ec =
          await([&](auto done) { socket_.async_read_some(asio::buffer(buf), std::move(done)); },
                deadline - SteadyClock::now(), &n);
      got.append(buf, n);
      if (ec == asio::error::timed_out) break;
      ended = static_cast<bool>(ec);  // the end of the stream, or a reset
    }
    if (sent != nullptr) *sent = got;
    return ended;
  }

 private:
  // Runs one asynchronous operation to its end, or cancels it when the time is up (timed_out).
  template <typename Start>
  error_code await(Start start, SteadyClock::duration timeout, size_t* transferred = nullptr) {
    bool done = false;
    error_code result;
    start([&](error_code ec, size_t n) {
      done = true;
      result = ec;
      if (transferred != nullptr) *transferred = n;
    });
    io_.restart();
    io_.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(timeout, SteadyClock::duration::zero())));
    if (!done) {
      error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return result;
  }

  std::string take(size_t n) {
    std::string s(asio::buffers_begin(in_.data()),
                  asio::buffers_begin(in_.data()) + static_cast<std::ptrdiff_t>(n));
    in_.consume(n);
    return s;
  }

  static size_t contentLength(const std::string& head) {
    constexpr std::string_view kName = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(kName);
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + kName.size()));
  }

  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf in_;
  std::string background_;
  bool connected_ = false;
};

// A request written out: the request line, the header lines given, a Content-Length when there
// is a body or the method is POST, and the body.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + std::string(body);
}

// A response as the server writes it.
std::string response(std::string_view statusLine, const std::vector<std::string>& headers,
                     std::string_view body) {
  std::string text = "HTTP/1.1 " + std::string(statusLine) + "\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::vector<std::string> kText = {"Content-Type: text/plain; charset=utf-8",
                                        "X-Content-Type-Options: nosniff"};
const std::vector<std::string> kJson = {"Content-Type: application/json",
                                        "Cache-Control: no-store"};
// The headers of the page and of the files it loads, each with its own type.
std::vector<std::string> pageHeaders(std::string_view type) {
  return {"Content-Type: " + std::string(type), "Cache-Control: no-store",
          "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
          "X-Frame-Options: DENY"};
}
const std::vector<std::string> kPage = pageHeaders("text/html; charset=utf-8");
const std::string kForbidden = response("403 Forbidden", kText, "forbidden\n");
const std::string kReopen =
    response("401 Unauthorized", kJson, "{\"error\":\"reopen\",\"ok\":false}\n");
const std::string kNotFound = response("404 Not Found", kText, "404 page not found\n");
const std::string kMethod =
    response("405 Method Not Allowed", kJson, "{\"error\":\"method\",\"ok\":false}\n");

// Hands requests to a handler set after the server has started (the handler needs the port).
class HandlerSlot {
 public:
  void Set(Server::Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  Response operator()(const Request& r) {
    Server::Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    return h(r);
  }

 private:
  std::mutex mu_;
  Server::Handler handler_;
};

class ServerTest : public app::AppTest {
 protected:
  void start(ServerOptions options = {}) {
    app::App& a = open();
    auto slot = std::make_shared<HandlerSlot>();
    Result<std::unique_ptr<Server>> s = Server::Start(
        "127.0.0.1", 0, [slot](const Request& r) { return (*slot)(r); }, options);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->Port();
    slot->Set(NewHandler(a, std::string(kToken), port_));
    host_ = "Host: localhost:" + std::to_string(port_);
    token_ = "X-Keldrin-Token: " + std::string(kToken);
  }

  // The reply to a request that the routes accepted, with the status of now.
  std::string statusReply() {
    return response("200 OK", kJson,
                    R"({"ok":true,"status":)" + statusText(app_->Status()) + "}\n");
  }

  std::string roundTrip(const std::string& req) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(req));
    return c.Read();
  }

  std::unique_ptr<Server> server_;  // declared after the App's fixture: goes first
  uint16_t port_ = 0;
  std::string host_;
  std::string token_;
};

TEST_F(ServerTest, GuardKeepsForeignRequestsAwayFromTheActions) {
  start();
  const std::string p = std::to_string(port_);
  const std::string off = "/api/protection/off";
  const std::string origin = "Origin: http://localhost:" + p;
  const std::string hostName = asio::ip::host_name();
  std::string token47 = token_.substr(0, token_.size() - 1);
  std::string upper = std::string(kToken);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Each would turn protection off (no password is set) if it reached the action.
  struct Row {
    std::string name;
    std::string request;
    const std::string& reply;
  };
  const Row rows[] = {
      // Host values other than the two allowed ones, byte for byte.
      {"name in capitals", request("POST", off, {"Host: LOCALHOST:" + p, token_}), kForbidden},
      {"no port", request("POST", off, {"Host: localhost", token_}), kForbidden},
      {"address without port", request("POST", off, {"Host: 127.0.0.1", token_}), kForbidden},
      {"IPv6 loopback", request("POST", off, {"Host: [::1]:" + p, token_}), kForbidden},
      {"trailing dot", request("POST", off, {"Host: localhost.:" + p, token_}), kForbidden},
      {"machine name", request("POST", off, {"Host: " + hostName + ":" + p, token_}), kForbidden},
      {"other site", request("POST", off, {"Host: evil.example:" + p, token_}), kForbidden},
      {"port written otherwise", request("POST", off, {"Host: localhost:0" + p, token_}),
       kForbidden},
      {"list of hosts", request("POST", off, {"Host: localhost:" + p + ", evil.example", token_}),
       kForbidden},
      {"empty Host", request("POST", off, {"Host:", token_}), kForbidden},
      {"no Host", request("POST", off, {token_}), kForbidden},
      {"two Host headers", request("POST", off, {host_, host_, token_}), kForbidden},
      {"two Host headers that differ, ours first",
       request("POST", off, {host_, "Host: evil.example:" + p, token_}), kForbidden},
      {"absolute form naming another host",
       request("POST", "http://evil.example" + off, {host_, token_}), kForbidden},
      {"absolute form, other host same port",
       request("POST", "http://evil.example:" + p + off, {host_, token_}), kForbidden},
      // Origins other than the page's own.
      {"Origin null", request("POST", off, {host_, "Origin: null", token_}), kForbidden},
      {"Origin that only begins like ours",
       request("POST", off, {host_, origin + ".evil.com", token_}), kForbidden},
      {"Origin https", request("POST", off, {host_, "Origin: https://localhost:" + p, token_}),
       kForbidden},
      {"Origin of the numeric address",
       request("POST", off, {host_, "Origin: http://127.0.0.1:" + p, token_}), kForbidden},
      {"Origin with a path", request("POST", off, {host_, origin + "/", token_}), kForbidden},
      {"Origin without port", request("POST", off, {host_, "Origin: http://localhost", token_}),
       kForbidden},
      {"Origin in capitals", request("POST", off, {host_, "Origin: HTTP://LOCALHOST:" + p, token_}),
       kForbidden},
      {"Origin of another site",
       request("POST", off, {host_, "Origin: http://evil.example", token_}), kForbidden},
      // Two origins, whichever comes first: no reader may pick the one it likes.
      {"our Origin, then another",
       request("POST", off, {host_, origin, "Origin: http://evil.example", token_}), kForbidden},
      {"another Origin, then ours", request("POST", off, {host_, "Origin: null", origin, token_}),
       kForbidden},
      {"an empty Origin, then another",
       request("POST", off, {host_, "Origin:", "Origin: http://evil.example", token_}), kForbidden},
      // Tokens other than this start's, in the header.
      {"no token", request("POST", off, {host_}), kReopen},
      {"empty token", request("POST", off, {host_, "X-Keldrin-Token:"}), kReopen},
      {"47 characters", request("POST", off, {host_, token47}), kReopen},
      {"49 characters", request("POST", off, {host_, token_ + "0"}), kReopen},
      {"earlier start's token",
       request("POST", off, {host_, "X-Keldrin-Token: " + std::string(kEarlierToken)}), kReopen},
      {"token in capitals", request("POST", off, {host_, "X-Keldrin-Token: " + upper}), kReopen},
      {"token in the query",
       request("POST", off + "?X-Keldrin-Token=" + std::string(kToken), {host_}), kReopen},
      {"token as a cookie", request("POST", off, {host_, "Cookie: token=" + std::string(kToken)}),
       kReopen},
      {"wrong token first", request("POST", off, {host_, token47, token_}), kReopen},
      // Right host, origin and token, but not the action's method or path.
      {"GET", request("GET", off, {host_, origin, token_}), kMethod},
      {"lower-case post", request("post", off, {host_, token_}), kMethod},
      {"trailing slash", request("POST", off + "/", {host_, token_}), kNotFound},
      {"path in capitals", request("POST", "/api/protection/OFF", {host_, token_}), kNotFound},
      {"encoded path", request("POST", "/api/protection/o%66f", {host_, token_}), kNotFound},
      {"dot segments", request("POST", "/api/../api/protection/off", {host_, token_}), kNotFound},
      {"double slash", request("POST", "/" + off, {host_, token_}), kNotFound},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(roundTrip(row.request), row.reply) << row.name;
    EXPECT_TRUE(app_->Status().ProtectionOn) << row.name;
  }
  EXPECT_TRUE(app_->Snapshot().ProtectionOn);

  // HTTP/1.0 without a Host header is refused the same way.
  std::string reply =
      roundTrip("POST " + off + " HTTP/1.0\r\n" + token_ + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.0" + kForbidden.substr(8));
  EXPECT_TRUE(app_->Status().ProtectionOn);

  // The same request with everything right does reach the action.
  reply = roundTrip(request("POST", off, {host_, origin, token_}));
  EXPECT_EQ(reply, statusReply());
  EXPECT_FALSE(app_->Status().ProtectionOn);
}

TEST_F(ServerTest, GuardLetsThePageAndItsOwnCallsIn) {
  start();
  const std::string p = std::to_string(port_);
  const std::string page = response("200 OK", kPage, servedPage());
  const std::string status = statusReply();
  struct Row {
    std::string name;
    std::string request;
    std::string reply;
  };
  const Row rows[] = {
      {"same-origin call", request("GET", "/api/status", {host_, token_}), status},
      {"numeric host", request("GET", "/api/status", {"Host: 127.0.0.1:" + p, token_}), status},
      {"header name in lower case",
       request("GET", "/api/status", {host_, "x-keldrin-token: " + std::string(kToken)}), status},
      {"own origin",
       request("POST", "/api/status", {host_, "Origin: http://localhost:" + p, token_}), status},
      {"own numeric origin",
       request("GET", "/api/status",
               {"Host: 127.0.0.1:" + p, "Origin: http://127.0.0.1:" + p, token_}),
       status},
      {"empty origin", request("GET", "/api/status", {host_, "Origin:", token_}), status},
      {"query", request("GET", "/api/status?t=1", {host_, token_}), status},
      {"absolute form naming us",
       request("GET", "http://localhost:" + p + "/api/status", {"Host: evil.example", token_}),
       status},
      {"page without token", request("GET", "/", {host_}), page},
      {"page from another origin", request("GET", "/", {host_, "Origin: http://evil.example"}),
       page},
      {"style without token", request("GET", "/page.css", {host_}),
       response("200 OK", pageHeaders("text/css; charset=utf-8"), PageCSS())},
      {"script without token", request("GET", "/page.js", {host_}),
       response("200 OK", pageHeaders("text/javascript; charset=utf-8"), PageJS())},
      {"script for another host", request("GET", "/page.js", {"Host: evil.example:" + p}),
       kForbidden},
      {"page for another host", request("GET", "/", {"Host: evil.example:" + p}), kForbidden},
      {"page for capitals", request("GET", "/", {"Host: LOCALHOST:" + p}), kForbidden},
      {"other path", request("GET", "/favicon.ico", {host_}), kNotFound},
      {"unknown API path with token", request("GET", "/api/nothing", {host_, token_}), kNotFound},
      {"unknown API path without token", request("GET", "/api/nothing", {host_}), kReopen},
      {"unknown API path, foreign origin", request("GET", "/api/nothing", {host_, "Origin: null"}),
       kForbidden},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(roundTrip(row.request), row.reply) << row.name;
  }
}

TEST_F(ServerTest, DropsAClientThatIsSlowToSendItsHeader) {
  start({.headerTimeout = 300ms});
  struct Row {
    const char* name;
    std::string sent;
  };
  const Row rows[] = {
      {"half a header", "GET /api/status HTTP/1.1\r\nHost: local"},
      {"nothing", ""},
  };
  for (const Row& row : rows) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    SteadyClock::time_point t0 = SteadyClock::now();
    if (!row.sent.empty()) {
      ASSERT_TRUE(c.Send(row.sent));
    }
    std::string sent;
    EXPECT_TRUE(c.EndedWithin(5s, &sent)) << row.name;
    auto elapsed = SteadyClock::now() - t0;
    EXPECT_GE(elapsed, 250ms) << row.name;
    EXPECT_LT(elapsed, 3s) << row.name;
    EXPECT_EQ(sent, "") << row.name;
  }

  // Many at once: each connection's limit runs on its own, and none is answered.
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(many.back()->connected()) << i;
    ASSERT_TRUE(many.back()->Send("POST /api/protection/off HTTP/1.1\r\nHost: loc")) << i;
  }
  for (size_t i = 0; i < many.size(); ++i) {
    std::string sent;
    EXPECT_TRUE(many[i]->EndedWithin(5s, &sent)) << i;
    EXPECT_EQ(sent, "") << i;
  }
  EXPECT_TRUE(app_->Status().ProtectionOn);

  // A kept-alive connection gets the same time for its next request.
  Client c(port_);
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(), statusReply());
  EXPECT_TRUE(c.EndedWithin(5s));
}

#ifdef __linux__
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}
#endif

TEST_F(ServerTest, ManySlowClientsDoNotStopOthersOrGrowThreads) {
  // A time limit far past anything the test waits for: the slow ones still wait for it when the
  // others are served, however loaded the machine. (That the limit ends such a wait is
  // DropsAClientThatIsSlowToSendItsHeader's.)
  start({.headerTimeout = 120s});
  // Once served, so that the first worker exists before counting.
  ASSERT_EQ(roundTrip(request("GET", "/api/status", {host_, token_})), statusReply());
#ifdef __linux__
  size_t threadsBefore = threadCount();
  size_t memoryBefore = residentBytes();
#endif

  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("POST /api/protection/off HTTP/1.1\r\nHost: loc")) << i;
  }

  EXPECT_EQ(roundTrip(request("GET", "/api/status", {host_, token_})), statusReply());
  EXPECT_EQ(roundTrip(request("GET", "/", {host_})), response("200 OK", kPage, servedPage()));
  // Served beside the slow ones, which still wait, not by cutting them to make room.
  EXPECT_FALSE(slow.front()->EndedWithin(0s));

#ifdef __linux__
  // One thread for all sockets and the workers that requests need: none for a waiting client.
  EXPECT_LE(threadCount(), threadsBefore + 1);
  EXPECT_LT(residentBytes(), memoryBefore + 32 * 1024 * 1024);
#else
  // Under Wine the process is a Windows program: /proc describes the Wine server's view, not
  // this program's threads, so the count is left to the Linux run.
#endif

  // None of them got anything, and the shutdown closes them all.
  server_->Shutdown();
  for (int i = 0; i < kSlow; ++i) {
    std::string sent;
    EXPECT_TRUE(slow[static_cast<size_t>(i)]->EndedWithin(10s, &sent)) << i;
    EXPECT_EQ(sent, "") << i;
  }
  EXPECT_TRUE(app_->Status().ProtectionOn);
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  start();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(), statusReply());
  ASSERT_TRUE(c.Send(request("GET", "/nothing", {host_})));
  EXPECT_EQ(c.Read(), kNotFound);

  ASSERT_TRUE(c.Send(request("POST", "/api/sites/add", {host_, token_}, R"({"site":"a.example"})") +
                     request("GET", "/favicon.ico", {host_}) +
                     request("GET", "/api/status", {"Host: elsewhere", token_})));
  std::string added = c.Read();
  EXPECT_EQ(added, statusReply());
  EXPECT_EQ(c.Read(), kNotFound);
  EXPECT_EQ(c.Read(), kForbidden);

  // HEAD gets the headers and no body, and the connection goes on.
  ASSERT_TRUE(c.Send(request("HEAD", "/", {host_})));
  std::string head = response("200 OK", kPage, servedPage());
  EXPECT_EQ(c.Read(/*afterHead=*/true), head.substr(0, head.size() - servedPage().size()));
  ASSERT_TRUE(c.Send(request("GET", "/nothing", {host_})));
  EXPECT_EQ(c.Read(), kNotFound);

  // A request that asks for the connection to close gets that.
  ASSERT_TRUE(c.Send(request("GET", "/nothing", {host_, "Connection: close"})));
  EXPECT_EQ(c.Read(), response("404 Not Found", {kText[0], kText[1], "Connection: close"},
                               "404 page not found\n"));
  EXPECT_TRUE(c.EndedWithin(5s));
}

TEST_F(ServerTest, OversizedBodiesAreRefusedAndTheConnectionGoesOn) {
  start();
  const std::string badRequest =
      response("400 Bad Request", kJson, "{\"error\":\"bad_request\",\"ok\":false}\n");
  const std::string longSite = R"({"site":")" + std::string(100000, 'a') + R"(.example"})";

  Client c(port_);
  ASSERT_TRUE(c.Send(request("POST", "/api/sites/add", {host_, token_}, longSite)));
  EXPECT_EQ(c.Read(), badRequest);
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(), statusReply());

  // The same in chunks.
  std::string chunked = "POST /api/sites/add HTTP/1.1\r\n" + host_ + "\r\n" + token_ +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < longSite.size(); at += 30000) {
    std::string part = longSite.substr(at, 30000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.Send(chunked));
  EXPECT_EQ(c.Read(), badRequest);
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(), statusReply());

  // A body far past the limit is not drained: the reply closes the connection.
  Client big(port_);
  std::string huge = request("POST", "/api/sites/add", {host_, token_},
                             R"({"site":")" + std::string(3 << 20, 'a') + "\"}");
  big.SendInBackground(std::move(huge));
  EXPECT_EQ(big.Read(), response("400 Bad Request", {kJson[0], kJson[1], "Connection: close"},
                                 "{\"error\":\"bad_request\",\"ok\":false}\n"));
  EXPECT_TRUE(big.EndedWithin(10s));
  EXPECT_EQ(app_->Status().CustomSites, nullptr);
}

TEST_F(ServerTest, ABodyWhoseValueEndsEarlyIsAnsweredUpToTheDrainLimit) {
  start();
  const std::string badRequest =
      response("400 Bad Request", kJson, "{\"error\":\"bad_request\",\"ok\":false}\n");
  // One connection for all of them: each body is read to its end, so the next request follows.
  Client c(port_);
  for (size_t total : {65'000, 65'600, 70'000, 1'000'000}) {
    std::string body = "{}" + std::string(total - 2, ' ');
    c.SendInBackground(request("POST", "/api/wait/cancel", {host_, token_}, body));
    EXPECT_EQ(c.Read(), statusReply()) << total;
  }
  std::string unended = R"({"pad":")" + std::string(70'000, 'a') + "\"}";
  c.SendInBackground(request("POST", "/api/wait/cancel", {host_, token_}, unended));
  EXPECT_EQ(c.Read(), badRequest);
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(), statusReply());
}

TEST_F(ServerTest, AnswersExpectContinue) {
  start();
  Client c(port_);
  const std::string body = R"({"site":"b.example"})";
  ASSERT_TRUE(c.Send("POST /api/sites/add HTTP/1.1\r\n" + host_ + "\r\n" + token_ +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n"));
  EXPECT_EQ(c.Read(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(body));
  std::string reply = c.Read();
  EXPECT_EQ(reply, statusReply());
  EXPECT_EQ(state::Sites(app_->Status().CustomSites), std::vector<std::string>{"b.example"});
}

TEST_F(ServerTest, RefusesBadHttpAndClosesTheConnection) {
  start();
  const std::string smuggled =
      "GET /api/status HTTP/1.1\r\n" + host_ + "\r\n" + token_ + "\r\n\r\n";
  const std::string bad =
      response("400 Bad Request", {kText[0], kText[1], "Connection: close"}, "400 Bad Request\n");
  struct Row {
    const char* name;
    std::string sent;
    std::string reply;
  };
  const Row rows[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", bad},
      {"header without colon", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", bad},
      {"bad version", "GET / HTTP/x.y\r\n" + host_ + "\r\n\r\n", bad},
      {"relative target", "GET api/status HTTP/1.1\r\n" + host_ + "\r\n\r\n", bad},
      {"authority target", "CONNECT localhost:1 HTTP/1.1\r\n" + host_ + "\r\n\r\n", bad},
      {"bad length", "POST / HTTP/1.1\r\n" + host_ + "\r\nContent-Length: x\r\n\r\n", bad},
      {"two lengths",
       "POST / HTTP/1.1\r\n" + host_ + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad},
      {"bad chunk", "POST / HTTP/1.1\r\n" + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       bad},
      // Framings that the body's length cannot be told from: the body's bytes must not be read
      // as a request of their own.
      {"xchunked",
       "POST / HTTP/1.1\r\n" + host_ + "\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, bad},
      {"identity",
       "POST / HTTP/1.1\r\n" + host_ + "\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, bad},
      {"chunked not last",
       "POST / HTTP/1.1\r\n" + host_ + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       bad},
      {"header too large",
       "GET / HTTP/1.1\r\n" + host_ + "\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n",
       response("431 Request Header Fields Too Large", {kText[0], kText[1], "Connection: close"},
                "431 Request Header Fields Too Large\n")},
  };
  for (const Row& row : rows) {
    Client c(port_);
    ASSERT_TRUE(c.Send(row.sent)) << row.name;
    EXPECT_EQ(c.Read(), row.reply) << row.name;
    EXPECT_TRUE(c.EndedWithin(5s)) << row.name;
  }
}

TEST_F(ServerTest, ConnectionsThatSendNothingGiveWayToRequests) {
  start({.maxConnections = 64});
  // Ten times the limit, each with half a header and then silence.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 640; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->Send("GET /api/status HTTP/1.1\r\nHost: loc")) << i;
  }
  // A request is served before the others' 10-second time limit would have freed a place (at
  // once on an idle machine; a loaded one running the server under Wine may take seconds).
  Client c(port_);
  ASSERT_TRUE(c.Send(request("GET", "/api/status", {host_, token_})));
  EXPECT_EQ(c.Read(false, 9s), statusReply());
  // The oldest of the silent ones were closed to make room, and never got a reply.
  std::string sent;
  EXPECT_TRUE(idle.front()->EndedWithin(5s, &sent));
  EXPECT_EQ(sent, "");
}

TEST(ServerStart, FailsWhenThePortIsTaken) {
  auto handler = [](const Request&) { return plainText(200, "ok"); };
  Result<std::unique_ptr<Server>> first = Server::Start("127.0.0.1", 0, handler);
  ASSERT_TRUE(first.has_value());
  Result<std::unique_ptr<Server>> second = Server::Start("127.0.0.1", (*first)->Port(), handler);
  EXPECT_FALSE(second.has_value());
  Result<std::unique_ptr<Server>> bad = Server::Start("not an address", 0, handler);
  EXPECT_FALSE(bad.has_value());
}

TEST(ServerStart, AHandlerThatThrowsAnswers500AndIsLoggedWithoutTheQuery) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto handler = [](const Request&) -> Response { throw std::runtime_error("out of room"); };
  Result<std::unique_ptr<Server>> s =
      Server::Start("127.0.0.1", 0, handler, {.log = [&](std::string_view line) {
                      std::lock_guard lock(mu);
                      lines.emplace_back(line);
                    }});
  ASSERT_TRUE(s.has_value());
  Client c((*s)->Port());
  ASSERT_TRUE(c.Send("GET /api/check?site=secret.example HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.Read().find("500 Internal Server Error"), std::string::npos);
  std::lock_guard lock(mu);  // the line is written before the reply is sent
  EXPECT_EQ(lines, std::vector<std::string>{"settings page: GET /api/check: out of room"});
}

// Holds requests inside the handler until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    ++left_;
    cv_.notify_all();
  }
  // Waits until `n` requests have left the gate (and no longer touch it).
  void WaitLeft(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ >= n; });
  }
  // Whether `n` requests have reached the gate within the time.
  bool Reached(int n, SteadyClock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  int left_ = 0;
};

// "/block" waits at the gate, anything else answers at once.
Server::Handler gatedHandler(Gate& gate) {
  return [&gate](const Request& r) {
    if (r.target == "/block") gate.Pass();
    return plainText(200, r.target);
  };
}

std::string textReply(std::string_view body, bool closing = false) {
  std::vector<std::string> headers = kText;
  if (closing) headers.push_back("Connection: close");
  return response("200 OK", headers, std::string(body) + "\n");
}

TEST(ServerConcurrency, ARequestBlockedInTheHandlerDoesNotHoldUpOthers) {
  Gate gate;
  Result<std::unique_ptr<Server>> s = Server::Start("127.0.0.1", 0, gatedHandler(gate));
  ASSERT_TRUE(s.has_value());
  uint16_t port = (*s)->Port();

  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(blocked.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(gate.Reached(3, 5s));
  for (int i = 0; i < 3; ++i) {
    Client fast(port);
    ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(fast.Read(false, 2s), textReply("/fast")) << i;
  }
  gate.Open();
  for (auto& c : blocked) {
    EXPECT_EQ(c->Read(), textReply("/block"));
  }
}

TEST(ServerShutdown, FinishesRequestsInProgressAndClosesIdleConnections) {
  Gate gate;
  // A grace far past the test's waits: the shutdown ends because the request did.
  Result<std::unique_ptr<Server>> s =
      Server::Start("127.0.0.1", 0, gatedHandler(gate), {.shutdownGrace = 60s});
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  uint16_t port = server.Port();

  Client idle(port);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.Read(), textReply("/fast"));
  Client busy(port);
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.Reached(1, 5s));

  std::promise<void> done;
  std::future<void> shutDown = done.get_future();
  std::thread stopper([&] {
    server.Shutdown();
    done.set_value();
  });
  // The shutdown has begun once the idle connection is closed; the request holds it up.
  EXPECT_TRUE(idle.EndedWithin(5s));
  EXPECT_EQ(shutDown.wait_for(0s), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(shutDown.wait_for(20s), std::future_status::ready);
  stopper.join();
  EXPECT_EQ(busy.Read(), textReply("/block", /*closing=*/true));
  EXPECT_TRUE(busy.EndedWithin(5s));
  EXPECT_FALSE(Client(port).connected());
  server.Shutdown();  // again: nothing happens
}

TEST(ServerShutdown, GivesUpOnARequestThatOutlastsTheGracePeriod) {
  Gate gate;
  Result<std::unique_ptr<Server>> s =
      Server::Start("127.0.0.1", 0, gatedHandler(gate), {.shutdownGrace = 300ms});
  ASSERT_TRUE(s.has_value());
  Client c((*s)->Port());
  ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.Reached(1, 5s));

  SteadyClock::time_point t0 = SteadyClock::now();
  (*s)->Shutdown();
  auto elapsed = SteadyClock::now() - t0;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);
  std::string sent;
  EXPECT_TRUE(c.EndedWithin(5s, &sent));
  EXPECT_EQ(sent, "");
  // Destroying it does not wait for the handler either; the handler ends on its own.
  t0 = SteadyClock::now();
  s->reset();
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  gate.Open();
  gate.WaitLeft(1);
}

}  // namespace
}  // namespace keldrin::server
