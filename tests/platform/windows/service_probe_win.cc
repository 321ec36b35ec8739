// A stand-in service for the service manager tests: what keldrin.exe does when the manager starts
// it, with a body that only notes its steps in "service_probe.log" beside the executable.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/stop_signal.h"
#include "os/service.h"

namespace {

std::filesystem::path logPath;

void note(const std::string& line) {
  std::ofstream(logPath, std::ios::app | std::ios::binary) << line << "\n";
}

}  // namespace

int main() {
  keldrin::Result<std::filesystem::path> exe = keldrin::os::ExecutablePath();
  if (!exe) return 3;
  logPath = exe->parent_path() / "service_probe.log";
  note(std::string("service ") + (keldrin::os::IsService() ? "yes" : "no"));
  // Guarded while "service_probe.guard" is there beside it, as keldrin.exe is while a password
  // guards protection.
  const std::filesystem::path guardFile = exe->parent_path() / "service_probe.guard";
  keldrin::Error err = keldrin::os::RunService([&guardFile](keldrin::StopSignal& stop) {
    note("started");
    // A body that forgets the stop would keep the test waiting: end after a minute regardless.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::optional<bool> told;
    while (std::chrono::steady_clock::now() < end) {
      bool guarded = std::filesystem::exists(guardFile);
      if (told != guarded) {
        keldrin::Error set = keldrin::os::SetServiceGuard(guarded);
        note(std::string(guarded ? "guarded" : "lifted") + (set ? " " + set.message() : ""));
        told = guarded;
      }
      if (stop.WaitFor(std::chrono::milliseconds(100))) {
        note("stopped");
        return;
      }
    }
    note("timed out");
  });
  note("returned " + err.message());
  return err ? 1 : 0;
}
