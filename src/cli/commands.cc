#include "cli/commands.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "app/app.h"
#include "cli/log.h"
#include "cli/open_page.h"
#include "cli/paths.h"
#include "cli/runtime.h"
#include "os/service.h"
#include "state/state.h"
#include "state/unlock.h"

namespace keldrin::cli {
namespace {

constexpr std::string_view kRefusedUninstall =
    "Protection is on with a password. Turn it off in Keldrin first.";
constexpr std::string_view kRefusedCanUninstall =
    "Protection is on with a password. Turn it off in Keldrin first (password or the 24-hour "
    "wait).";

struct Outcome {
  int code = 0;
  Error err;
};

// The state file's record, or none when it is missing or cannot be read or parsed.
std::optional<state::State> loadState() {
  Result<std::optional<state::State>> s = state::Load(statePath());
  if (!s) return std::nullopt;
  return *s;
}

bool canUninstall() {
  std::optional<state::State> s = loadState();
  return !s || unlock::UninstallAllowed(*s);
}

void printStatus() {
  std::optional<state::State> s = loadState();
  if (!s) {
    std::cout << "not installed\n";
    return;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::cout << "service=" << flag(os::ServiceRunning()) << " protection=" << flag(s->ProtectionOn)
            << " password=" << flag(unlock::HasPassword(*s)) << "\n";
}

Error install() {
  if (!os::IsAdmin()) return Error("please run the installer as administrator");
  Result<std::filesystem::path> exe = os::ExecutablePath();
  if (!exe) return exe.error();
  if (Error err = os::CheckInstallLocation(*exe)) return err;
  // Without its rights the folder would let ordinary users read the password's hash, or have
  // the service write wherever a planted link points.
  if (Error err = os::LockDataDir(os::DataDir())) return Error("data folder: " + err.message());
  if (Error err = os::InstallService(*exe)) return err;
  for (int i = 0; i < 50 && !os::ServiceRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  logLine("installed");
  return Error();
}

Outcome uninstall(bool force) {
  if (!force && !canUninstall()) {
    std::cout << kRefusedUninstall << "\n";
    return {2, Error()};
  }
  if (Error err = os::RemoveService()) logLine("remove service: " + err.message());
  Assembly a = newApp();
  if (Error err = a.app->Open()) return {1, err};
  engine::Report report = a.app->RemoveAll();
  for (const std::string& line : report.Errors) logLine("uninstall: " + line);
  std::error_code ignored;
  std::filesystem::remove(tokenPath(), ignored);
  std::filesystem::remove(statePath(), ignored);
  logLine("uninstalled");
  if (!report.Errors.empty()) return {1, Error(report.Errors.front())};
  return {};
}

Outcome run(const std::vector<std::string>& args) {
  std::string command = args.empty() ? "" : args[0];
  if (os::IsService()) command = "service";

  if (command == "run") {
    // Never raised: the process runs until it is killed, and the blocking stays.
    StopSignal never;
    runService(never);
    return {};
  }
  if (command == "service") {
    return {0, os::RunService([](StopSignal& stop) { runService(stop); })};
  }
  if (command == "open") return {0, OpenPage()};
  if (command == "status") {
    printStatus();
    return {};
  }
  if (command == "install") return {0, install()};
  if (command == "version") {
    std::cout << app::kVersion << "\n";
    return {};
  }
  if (command == "uninstall") return uninstall(args.size() > 1 && args[1] == "--force-for-tests");
  if (command == "can-uninstall") {
    if (canUninstall()) return {};
    std::cout << kRefusedCanUninstall << "\n";
    return {2, Error()};
  }
  std::cout << "Keldrin " << app::kVersion << ". Open it from the Start menu.\n";
  // The sentence above already tells the way in; a browser that would not start is only logged.
  if (Error err = OpenPage()) logLine("open: " + err.message());
  return {};
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Outcome out = run(args);
  std::cout.flush();
  if (out.err) {
    std::cerr << "Keldrin: " << out.err.message() << "\n";
    logLine("error: " + out.err.message());
    if (out.code == 0) out.code = 1;
  }
  return out.code;
}

}  // namespace keldrin::cli
