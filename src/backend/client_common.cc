/*
 * Handles the text on either side of an HTTP exchange, with no network calls and no shared state.
 * RequestURL builds the address and IsHttps gates the time request. Afterwards DateHeader picks
 * the date out of raw header lines, and ReadReply turns status and body into sites or kServer.
 */
#include "backend/client_common.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "backend/client.h"
#include "base/ascii.h"

namespace keldrin::backend {
namespace {

using Json = nlohmann::json;

std::unexpected<Error> server() { return Fail(std::string(kServer)); }

}  // namespace

std::string RequestURL(std::string_view url) {
  std::string joined(url.empty() ? kDefaultURL : url);
  joined += "?page=blocklist";
  return joined;
}

bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         EqualIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme);
}

std::optional<std::string> DateHeader(std::string_view line) {
  constexpr std::string_view kName = "date:";
  if (line.size() < kName.size() || !EqualIgnoringAsciiCase(line.substr(0, kName.size()), kName)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(kName.size());
  size_t first = value.find_first_not_of(" \t");
  size_t last = value.find_last_not_of(" \t\r\n");
  // Both tests count: for " \r\n", first is 1 (the "\r") but last is npos. The empty string still
  // marks a Date line, which the curl client reports as kNoDate.
  if (first == std::string_view::npos || last == std::string_view::npos) return std::string();
  return std::string(value.substr(first, last - first + 1));
}

Result<std::vector<std::string>> ReadReply(long status, bool complete, std::string_view body) {
  // Integer division accepts 200 to 299; an unfollowed 301 gives 3 and fails.
  if (!complete || status / 100 != 2) return server();
  try {
    Json reply = Json::parse(body);
    if (!reply.is_object()) return server();
    // Wrong types count as a malformed reply, not as "false" or "no sites".
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return server();
    std::vector<std::string> sites;
    auto list = reply.find("sites");
    // A missing or null list is a success without sites.
    if (list == reply.end() || list->is_null()) return sites;
    if (!list->is_array()) return server();
    sites.reserve(list->size());
    for (const Json& site : *list) {
      // One bad entry rejects the whole list, never returning part of it.
      if (!site.is_string()) return server();
      sites.push_back(site.get<std::string>());
    }
    return sites;
  } catch (const std::exception&) {
    // Parse errors, and running out of memory on a large list, are both an unusable reply.
    return server();
  }
}

}  // namespace keldrin::backend
