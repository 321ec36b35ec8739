// The command line's only HTTP client: one request to the local service, on Boost.Beast (already
// the page server's library, and the same code on both platforms), kept in this one file because
// its templates are slow to compile.
#include "cli/service_status.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "server/handler.h"

namespace keldrin::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// One request to the service with the token, naming the host as the page does; the reply's body
// when it answered 200 within `timeLimit`. A POST sends an empty JSON object.
std::optional<std::string> exchange(http::verb verb, std::string_view target,
                                    std::string_view token, uint16_t port,
                                    std::chrono::milliseconds timeLimit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the whole exchange: connecting, writing and reading.
  stream.expires_after(timeLimit);
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(server::kTokenHeader, token);
  request.set(http::field::connection, "close");
  if (verb == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = "{}";
    request.prepare_payload();
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> reply;
  reply.body_limit(64 * 1024);  // a status is a few hundred bytes
  bool answered = false;

  asio::ip::tcp::endpoint service(asio::ip::make_address_v4("127.0.0.1"), port);
  stream.async_connect(service, [&](beast::error_code connected) {
    if (connected) return;
    http::async_write(stream, request, [&](beast::error_code written, size_t) {
      if (written) return;
      http::async_read(stream, buffer, reply, [&](beast::error_code read, size_t) {
        answered = !read && reply.get().result() == http::status::ok;
      });
    });
  });
  io.run();
  if (!answered) return std::nullopt;
  return std::move(reply.get().body());
}

// The status of a reply, when it is one of the service's envelopes with "ok": true.
std::optional<ServiceStatus> statusOf(const std::string& text) {
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object() || body.value("ok", false) != true) return std::nullopt;
  auto status = body.find("status");
  if (status == body.end() || !status->is_object()) return std::nullopt;
  auto protectionOn = status->find("protectionOn");
  auto hasPassword = status->find("hasPassword");
  if (protectionOn == status->end() || !protectionOn->is_boolean() ||
      hasPassword == status->end() || !hasPassword->is_boolean()) {
    return std::nullopt;
  }
  return ServiceStatus{protectionOn->get<bool>(), hasPassword->get<bool>()};
}

}  // namespace

std::optional<ServiceStatus> AskService(std::string_view token, uint16_t port,
                                        std::chrono::milliseconds timeLimit) {
  try {
    std::optional<std::string> body =
        exchange(http::verb::get, "/api/status", token, port, timeLimit);
    return body ? statusOf(*body) : std::nullopt;
  } catch (const std::exception&) {
    // Beast and nlohmann throw on allocation failures and misuse; either way there is no status.
    return std::nullopt;
  }
}

bool TellService(std::string_view target, std::string_view token, uint16_t port,
                 std::chrono::milliseconds timeLimit) {
  try {
    std::optional<std::string> body = exchange(http::verb::post, target, token, port, timeLimit);
    return body && statusOf(*body).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace keldrin::cli
