#include "cli/commands.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "app/app.h"
#include "cli/log.h"
#include "cli/open_page.h"
#include "cli/paths.h"
#include "cli/runtime.h"
#include "cli/service_status.h"
#include "os/clock.h"
#include "os/service.h"
#include "server/handler.h"
#include "state/state.h"
#include "state/unlock.h"

namespace keldrin::cli {
namespace {

constexpr std::string_view kRefusedUninstall =
    "Protection is on with a password. Turn it off in Keldrin first.";
constexpr std::string_view kStatusNeedsAdmin =
    "the status can only be read with administrator rights while the Keldrin service is not "
    "running: run the command again as administrator";
// The service answers at once when it runs; nothing listening is refused at once too.
constexpr std::chrono::milliseconds kAskServiceTimeLimit{3000};
constexpr std::string_view kRefusedCanUninstall =
    "Protection is on with a password. Turn it off in Keldrin first (password or the 24-hour "
    "wait).";

constexpr std::string_view kUsage =
    "Keldrin keeps distracting and adult sites and games away.\n"
    "\n"
    "Usage: keldrin [command]\n"
    "  (none)         open the settings page, as the Start-menu entry does\n"
    "  open           open the settings page in the browser, and print its address\n"
    "  status         whether the service runs, protection is on and a password is set\n"
    "  run            protect this machine from this console until it is stopped\n"
    "  install        install and start the service (administrator)\n"
    "  uninstall      remove the service and undo every change (refused while protection is on\n"
    "                 with a password, until the password or a finished 24-hour wait turns it "
    "off)\n"
    "  can-uninstall  exit code 2 and the reason when uninstall would be refused\n"
    "  version        print the version\n"
    "  help           print this text\n";

struct Outcome {
  int code = 0;
  Error err;
};

// What the service would start from: the state file's record or, when that cannot be read, its
// backup's (emptying the file must not make a guarded protection look unguarded); none when
// neither exists or can be read. Its lived clock is brought up to date with the clock no one can
// set, as the service would, never with the wall clock: a wait the file holds is judged by the
// time that really went by. A wait an older version started is judged from the last time that
// version saw.
std::optional<state::State> loadState() {
  std::optional<state::State> s = state::LoadWithBackup(statePath()).record;
  if (!s) return std::nullopt;
  unlock::ConvertOldRecord(*s, s->LastSeen);
  s->Live(os::SinceBootMs());
  return s;
}

// Whether switching Keldrin off is allowed now: not while the guard holds (protection on with a
// password and no finished wait). No state at all (not installed, unreadable) guards nothing.
bool canUninstall() {
  std::optional<state::State> s = loadState();
  return !s || !unlock::Guarded(*s);
}

// The running service's own answer, when the page token can be read and the service takes it.
// The token is sent only when Keldrin itself listens on the page's port.
std::optional<ServiceStatus> askService() {
  if (os::FindPortListener(server::kPort).kind != os::PortListener::Kind::kKeldrin) {
    return std::nullopt;
  }
  std::ifstream in(tokenPath(), std::ios::binary);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
  return AskService(token, server::kPort, kAskServiceTimeLimit);
}

Error printStatus() {
  auto print = [](bool protectionOn, bool hasPassword) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::cout << "service=" << flag(os::ServiceRunning()) << " protection=" << flag(protectionOn)
              << " password=" << flag(hasPassword) << "\n";
  };
  state::Found found = state::LoadWithBackup(statePath());
  if (found.record) {
    print(found.record->ProtectionOn, unlock::HasPassword(*found.record));
    return Error();
  }
  // Users other than administrators may not read the state file (it holds the password's hash
  // and salt), but they may read the page token: the service tells them what the file holds.
  if (std::optional<ServiceStatus> asked = askService()) {
    print(asked->protectionOn, asked->hasPassword);
    return Error();
  }
  if ((found.fileError || found.backupError) && !os::IsAdmin()) {
    return Error(std::string(kStatusNeedsAdmin));
  }
  std::cout << "not installed\n";
  return Error();
}

Error install() {
  if (!os::IsAdmin()) return Error("please run the installer as administrator");
  if (Error err = os::CheckServiceManager()) return err;
  Result<std::filesystem::path> exe = os::ExecutablePath();
  if (!exe) return exe.error();
  if (Error err = os::CheckInstallLocation(*exe)) return err;
  // Without its rights the folder would let ordinary users read the password's hash, or have
  // the service write wherever a planted link points.
  if (Error err = os::LockDataDir(os::DataDir())) return Error("data folder: " + err.message());
  if (Error err = os::InstallService(
          *exe, [](std::string_view warning) { logLine("install: " + std::string(warning)); })) {
    return err;
  }
  for (int i = 0; i < 50 && !os::ServiceRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  logLine("installed");
  return Error();
}

// No word or flag gets past the guard: the only ways are the password and a finished wait.
Outcome uninstall() {
  if (!canUninstall()) {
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
  // The backup first: one left behind by a crash in between would bring this record back at the
  // next install.
  std::filesystem::remove(state::BackupPath(statePath()), ignored);
  std::filesystem::remove(statePath(), ignored);
  logLine("uninstalled");
  if (!report.Errors.empty()) return {1, Error(report.Errors.front())};
  return {};
}

Outcome run(const std::vector<std::string>& args) {
  std::string command = args.empty() ? "" : args[0];
  if (os::IsService()) command = "service";

  if (command == "run") {
    if (Error err = os::CheckRightsToProtect()) {
      std::cout << err.message() << ".\n";
      return {1, Error()};
    }
    std::cout << "Keldrin " << app::kVersion << " is protecting this machine: it blocks sites in "
              << "the hosts file and the browsers and closes games and other blocked programs. "
              << "Settings page: " << PageRoot() << " (keldrin open). Ctrl+C stops it; the "
              << "blocking stays until keldrin uninstall." << std::endl;
    // Never raised: the process runs until it is killed, and the blocking stays.
    StopSignal never;
    runService(never);
    return {};
  }
  if (command == "service") {
    return {0, os::RunService([](StopSignal& stop) { runService(stop); })};
  }
  if (command == "open") {
    PageTarget page = FindPage();
    if (!page.address.empty()) std::cout << page.address << std::endl;
    if (page.refusal) return {1, page.refusal};
    if (Error err = os::OpenURL(page.address)) {
      return {1, Error("no browser could be started (" + err.message() +
                       "): open the address above in your browser")};
    }
    return {};
  }
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return {};
  }
  if (command == "status") return {0, printStatus()};
  if (command == "install") return {0, install()};
  if (command == "version") {
    std::cout << app::kVersion << "\n";
    return {};
  }
  if (command == "uninstall") return uninstall();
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
