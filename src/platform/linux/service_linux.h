// Internal to the Linux service layer; exposed for its tests.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/stop_signal.h"

namespace keldrin::platform::linux_service {

// Runs `body` with SIGTERM and SIGINT turned into its stop signal, then puts the previous signal
// handling back. Returns an error when the body ended before any stop request (the service failed:
// exit non-zero, so systemd restarts it), or when it is already running.
Error RunWithStopOnSignal(const std::function<void(StopSignal&)>& body);

}  // namespace keldrin::platform::linux_service
