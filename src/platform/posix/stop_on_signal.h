// SIGTERM and SIGINT as a service's stop request. Internal to src/platform; exposed for its tests.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/stop_signal.h"

namespace keldrin::platform::posix {

// Runs `body` with SIGTERM and SIGINT turned into its stop signal; afterwards both have their
// default handling again. Returns an error when the body ended before any stop request (the
// service failed: exit non-zero, so the service manager restarts it), or when a body is already
// running in this process.
[[nodiscard]] Error RunWithStopOnSignal(const std::function<void(StopSignal&)>& body);

}  // namespace keldrin::platform::posix
