// Reading the query of a request target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldrin::server {

// The decoded value of the first query parameter named `key` in the target (origin or absolute
// form); nullopt when the target has no such parameter or cannot be parsed.
std::optional<std::string> QueryValue(std::string_view target, std::string_view key);

}  // namespace keldrin::server
