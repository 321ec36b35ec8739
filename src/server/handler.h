// The request handler of the local API and the settings page: the guard (host, origin, token),
// the router with its eleven API routes, and the routes of the page and of its style and script.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "server/http.h"
#include "server/http_server.h"

namespace keldrin::server {

inline constexpr uint16_t kPort = 47123;
inline constexpr std::string_view kTokenHeader = "X-Keldrin-Token";

// The handler for `app` with the token of this start. Requests must name the machine by
// "127.0.0.1:<port>" or "localhost:<port>". Keeps no mutable state: safe from many threads.
Server::Handler NewHandler(app::App& app, std::string token, uint16_t port = kPort);

// The reply writers, exposed for tests: a JSON reply (compact, "<", ">" and "&" escaped, one line
// feed at the end, Content-Type application/json, Cache-Control no-store) and the plain-text
// reply (text/plain; charset=utf-8, X-Content-Type-Options nosniff, the message and a line feed).
Response writeJSON(int status, const std::string& compactJson);
Response plainText(int status, std::string_view message);

}  // namespace keldrin::server
