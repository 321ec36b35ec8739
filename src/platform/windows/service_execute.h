// The service's state machine between the service control manager and the service body, kept
// apart from the manager so that tests can drive it with a queue and a recording report. Internal
// to src/platform/windows; free of windows.h, so its numbers are the manager's values spelled out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/stop_signal.h"

namespace keldrin::platform::windows_service {

// Service states, controls and the one service type used (SERVICE_*).
inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 0x0f;
// A user-defined control (administrators may send those, not stop): end so that the manager
// starts the service again, on whatever file is at its path by then. How an update replaces the
// running program without the password: it cannot switch protection off for longer than that.
inline constexpr uint32_t kControlRestart = 128;
// Not a control of the manager's: the body tells Execute that the guard changed.
inline constexpr uint32_t kGuardChanged = 0xffff'0001;
// Controls accepted while running. While the guard holds, only shutdown and preshutdown (the
// machine is going down); without it, stop as well. Never pause or continue.
inline constexpr uint32_t kAcceptGuarded = 0x4 | 0x100;
inline constexpr uint32_t kAcceptStopShutdown = 0x1 | kAcceptGuarded;
// The exit code of an end for kControlRestart: service-specific, so that the manager counts it as
// a failure and its failure actions start the service again.
inline constexpr uint32_t kRestartExitCode = 1;

// SERVICE_STATUS, field for field.
struct ServiceStatus {
  uint32_t serviceType = kOwnProcess;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// One control request: its command and the status the service last reported; or, for
// kGuardChanged, whether the guard holds now.
struct ServiceControl {
  uint32_t command = 0;
  ServiceStatus current;
  bool guarded = false;
};

// The events that reach Execute, in the order they happened: control requests from the manager's
// handler thread, and the end of the body from the body's thread. Shared (shared_ptr) with the
// body's thread, which may outlive Execute when the body ignores the stop.
class ControlQueue {
 public:
  void Push(const ServiceControl& control) EXCLUDES(mu_);
  // The body has returned.
  void MarkDone() EXCLUDES(mu_);
  // Waits for the next event: a control request, or nullopt once the body has returned.
  std::optional<ServiceControl> Next() EXCLUDES(mu_);
  // Waits until the body has returned or the time is up; true when it has returned.
  bool WaitDone(std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar changed_;  // an event came, or the body returned
  std::deque<std::optional<ServiceControl>> events_ GUARDED_BY(mu_);  // nullopt: the body returned
  bool done_ GUARDED_BY(mu_) = false;
};

// SetServiceStatus in the service; a recorder in tests. Called from Execute's thread only.
using ReportStatus = std::function<void(const ServiceStatus&)>;

struct ExecuteResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

// Runs `body` on a thread of its own with a stop signal and answers the control requests: reports
// start pending, then running, guarded (no stop accepted) until the body says otherwise through
// kGuardChanged, and running again with the accepted controls at every change of the guard;
// echoes interrogations; on shutdown or preshutdown, and on stop while not guarded, reports stop
// pending, raises the stop signal and waits for the body at most `stopLimit`; exit code 0. A stop
// that reaches it while guarded (sent before the manager saw the change) is ignored. On
// kControlRestart it ends the same way with kRestartExitCode, service-specific. A body that
// returns before any stop request gives exit code 1. A body still running after `stopLimit` is
// left to finish on its own; everything its thread touches is owned by that thread.
ExecuteResult Execute(const std::shared_ptr<ControlQueue>& queue, const ReportStatus& report,
                      std::function<void(StopSignal&)> body,
                      std::chrono::milliseconds stopLimit = std::chrono::seconds(10));

}  // namespace keldrin::platform::windows_service
