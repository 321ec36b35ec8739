// The service's state machine: controls from the manager's queue to the body and back as status.
#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/windows/service_execute.h"

namespace keldrin::platform {

namespace windows_service {

static_assert(kOwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(kStopped == SERVICE_STOPPED && kStartPending == SERVICE_START_PENDING &&
              kStopPending == SERVICE_STOP_PENDING && kRunning == SERVICE_RUNNING);
static_assert(kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kControlPreshutdown == SERVICE_CONTROL_PRESHUTDOWN);
static_assert(kAcceptGuarded == (SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
static_assert(kAcceptStopShutdown == (SERVICE_ACCEPT_STOP | kAcceptGuarded));

void ControlQueue::Push(const ServiceControl& control) {
  {
    MutexLock lock(mu_);
    events_.push_back(control);
  }
  changed_.NotifyAll();
}

void ControlQueue::MarkDone() {
  {
    MutexLock lock(mu_);
    done_ = true;
    events_.push_back(std::nullopt);
  }
  changed_.NotifyAll();
}

std::optional<ServiceControl> ControlQueue::Next() {
  MutexLock lock(mu_);
  while (events_.empty()) changed_.Wait(mu_);
  std::optional<ServiceControl> event = events_.front();
  events_.pop_front();
  return event;
}

bool ControlQueue::WaitDone(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!done_ && changed_.WaitUntil(mu_, deadline)) {
  }
  return done_;
}

namespace {

ServiceStatus statusOf(uint32_t state, uint32_t accepted, uint32_t waitHint = 0) {
  ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  s.waitHint = waitHint;
  return s;
}

}  // namespace

ExecuteResult Execute(const std::shared_ptr<ControlQueue>& queue, const ReportStatus& report,
                      std::function<void(StopSignal&)> body, std::chrono::milliseconds stopLimit) {
  report(statusOf(kStartPending, 0));

  // The thread owns what it touches (the body, the signal, the queue), so that it may outlive
  // this call when the body ignores the stop.
  auto stop = std::make_shared<StopSignal>();
  std::thread runner;
  try {
    runner = std::thread([queue, stop, run = std::move(body)] {
      run(*stop);
      queue->MarkDone();
    });
  } catch (const std::system_error&) {
    return {.serviceSpecific = false, .exitCode = 1};
  }

  // Guarded until the body has looked at its record: a stop by hand must not slip in first.
  bool guarded = true;
  report(statusOf(kRunning, kAcceptGuarded));
  ExecuteResult ending{.serviceSpecific = false, .exitCode = 0};
  for (;;) {
    std::optional<ServiceControl> control = queue->Next();
    if (!control) {
      // The body ended before anyone asked it to: a failure.
      runner.join();
      return {.serviceSpecific = false, .exitCode = 1};
    }
    const uint32_t command = control->command;
    if (command == kGuardChanged) {
      if (control->guarded == guarded) continue;
      guarded = control->guarded;
      report(statusOf(kRunning, guarded ? kAcceptGuarded : kAcceptStopShutdown));
      continue;
    }
    if (command == kControlInterrogate) {
      report(control->current);
      continue;
    }
    if (command == kControlShutdown || command == kControlPreshutdown) break;
    if (command == kControlStop && !guarded) break;
    if (command == kControlRestart) {
      ending = {.serviceSpecific = true, .exitCode = kRestartExitCode};
      break;
    }
  }

  // The hint tells the manager how long the stop may take.
  report(statusOf(kStopPending, 0, static_cast<uint32_t>(stopLimit.count())));
  stop->Raise();
  if (queue->WaitDone(stopLimit)) {
    runner.join();
  } else {
    runner.detach();  // it holds its own references; the process ends soon after
  }
  return ending;
}

}  // namespace windows_service
}  // namespace keldrin::platform
