// A stand-in service for the service manager tests: what keldrin.exe does when the manager starts
// it, with a body that only notes its steps in "service_probe.log" beside the executable.
#include <chrono>
#include <filesystem>
#include <fstream>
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
  keldrin::Error err = keldrin::os::RunService([](keldrin::StopSignal& stop) {
    note("started");
    // A body that forgets the stop would keep the test waiting: end after a minute regardless.
    note(stop.WaitFor(std::chrono::minutes(1)) ? "stopped" : "timed out");
  });
  note("returned " + err.message());
  return err ? 1 : 0;
}
