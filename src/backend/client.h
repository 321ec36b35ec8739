// The remote block list client: fetches the extra site list from the endpoint. Two
// implementations of one interface: libcurl on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend.h"

namespace keldrin::backend {

// The endpoint used when none is given: the product's own web domain.
inline constexpr std::string_view kDefaultURL = "https://keldrin.app/api";

// Error texts.
inline constexpr std::string_view kOffline = "offline";     // no response head arrived
inline constexpr std::string_view kServer = "server";       // a response, but not a usable one
inline constexpr std::string_view kStopped = "stopped";     // given up on request
inline constexpr std::string_view kNotHttps = "not_https";  // no trusted time over plain HTTP
inline constexpr std::string_view kNoDate = "no_date";      // a reply without a usable Date

// The most of the body that is read; the rest is left unread.
inline constexpr size_t kMaxBody = 1 << 20;
// The limit over the whole exchange, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kTimeLimit{25000};

// A client for `url` (kDefaultURL when empty), asking for url + "?page=blocklist" (a GET for the
// list, a HEAD for the trusted time). The time limit is a parameter for tests only. The trusted
// time comes only over HTTPS with the certificate chain verified against the system's own
// trusted roots. Keeps no state between requests: safe from several threads.
std::unique_ptr<app::Backend> New(std::string_view url,
                                  std::chrono::milliseconds timeLimit = kTimeLimit);

}  // namespace keldrin::backend
