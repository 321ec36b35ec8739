// What the curl and WinHTTP clients share: the address they ask for and the reading of a reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keldrin::backend {

// The address a client for `url` asks for: the endpoint (kDefaultURL when `url` is empty) and
// "?page=blocklist", joined as they are. The endpoint's form is not checked.
std::string RequestURL(std::string_view url);

// Whether the address asks for HTTPS (the scheme in any letter case).
bool IsHttps(std::string_view url);

// The value of a "Date" header line (the name in any letter case, blanks and the line end
// trimmed); nullopt for any other line.
std::optional<std::string> DateHeader(std::string_view line);

// The outcome of an exchange whose response head arrived. `complete` is false when reading the
// body failed; a body cut at kMaxBody is complete. Returns the "sites" of a 2xx reply whose body
// is a JSON object with "ok" true, unchanged; else kServer.
Result<std::vector<std::string>> ReadReply(long status, bool complete, std::string_view body);

}  // namespace keldrin::backend
