// A request as the handler sees it and the reply it gives, free of the HTTP library's types so
// that the handler compiles fast and is tested without sockets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldrin::server {

// The most of a request body that is read; the rest is never decoded.
inline constexpr size_t kMaxBody = 65536;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent (origin form "/p?q" or absolute form)
  // The host value: the authority of an absolute-form target, else the Host header; empty when
  // there is none or when the request has more than one Host header.
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;      // at most kMaxBody bytes: the start of the body
  bool bodyCut = false;  // the body was longer than kMaxBody: `body` holds its start only

  // The first header of that name, compared without regard to case; "" when missing.
  std::string_view Header(std::string_view name) const;
  // How many headers of that name were sent, compared without regard to case.
  size_t HeaderCount(std::string_view name) const;
  // The path of the target: without the query and fragment, and for an absolute-form target
  // without the scheme and authority. Not decoded.
  std::string Path() const;
};

// The host value of a request with this target and these headers: the authority of an
// absolute-form target (without user information), else the Host header; empty when there is
// none and when there is more than one Host header, whatever the target.
std::string HostValue(std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers);

// Whether a server accepts the target: origin form ("/p?q"), absolute form ("http://a/p") or "*".
bool ValidTarget(std::string_view target);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace keldrin::server
