// The status as the running service tells it through the settings page's API, for a user who may
// not read the state file (it holds the password's hash) but may read the page token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keldrin::cli {

struct ServiceStatus {
  bool protectionOn = false;
  bool hasPassword = false;
};

// Asks GET /api/status of 127.0.0.1:`port` with the token, naming the host as the page does.
// nullopt when no status comes back within `timeLimit`: nothing listens, the token is refused
// (another start's token, or another program on the port), or the reply is not a status.
std::optional<ServiceStatus> AskService(std::string_view token, uint16_t port,
                                        std::chrono::milliseconds timeLimit);

// Posts an empty JSON object to `target` of the same service with the token; whether it answered
// with "ok" within `timeLimit`.
bool TellService(std::string_view target, std::string_view token, uint16_t port,
                 std::chrono::milliseconds timeLimit);

}  // namespace keldrin::cli
