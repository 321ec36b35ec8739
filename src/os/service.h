// The system service: one implementation per platform (service control manager on Windows,
// systemd on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/stop_signal.h"

namespace keldrin::os {

// The service's name: the Windows service "Keldrin", the systemd unit "keldrin.service".
inline constexpr std::string_view kServiceName = "Keldrin";

// The full path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// Whether the service may run `exe`, the running executable's full path: it runs with the system's
// rights, so only from where an installer puts it and ordinary users cannot replace it (Windows:
// Keldrin in the machine's Program Files folder, changeable by SYSTEM, Administrators and
// TrustedInstaller only; Linux: owned by root, in a folder only root can change). The error says
// why not and what to do instead.
Error CheckInstallLocation(const std::filesystem::path& exe);
// Whether a service can be installed here (Linux: the machine runs systemd; a sandbox root needs
// none). The error says so and what to do instead.
Error CheckServiceManager();
// Creates the service for `exe` with the argument "service" (or updates it), set to start
// automatically, to restart after any end it was not asked for, and to be hard to stop by hand,
// and starts it; a running service is restarted on the file now at its path (an update). Steps
// that fail without leaving it broken are told to `warn`.
Error InstallService(const std::filesystem::path& exe,
                     const std::function<void(std::string_view)>& warn = {});
// Stops the service (waiting up to about 10 s) and deletes it, with what it set up to be hard to
// stop. Only for a caller that found the guard lifted (unlock::Guarded false): the running
// service takes its own guard down within a pass, and this waits for that. A missing service is
// success.
Error RemoveService();
// Whether the service is running now.
bool ServiceRunning();
// Whether the service manager started this process.
bool IsService();
// Tells the service manager whether the service may be stopped by hand now: not while the guard
// holds. Windows: the controls the service accepts, and the service's own rights; outside a
// service run, nothing. Linux: nothing (the unit refuses a manual stop until uninstall).
Error SetServiceGuard(bool guarded);
// Runs `body` as the service until it returns; the service manager's stop or shutdown request
// (SIGTERM on Linux) raises the signal that `body` is given. Returns the service manager's
// error when the process was not started by it (Windows: the dispatcher's error).
Error RunService(const std::function<void(StopSignal&)>& body);

}  // namespace keldrin::os
