#include "cli/commands.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/events_file.h"
#include "base/path.h"
#include "cli/log.h"
#include "cli/open_page.h"
#include "cli/paths.h"
#include "cli/runtime.h"
#include "cli/service_status.h"
#include "os/clock.h"
#include "os/data_dir.h"
#include "os/desktop.h"
#include "os/sandbox.h"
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

// The page token, when it can be read and Keldrin itself listens on the page's port: it is sent
// to no other program.
std::optional<std::string> serviceToken() {
  if (os::FindPortListener(server::kPort).kind != os::PortListener::Kind::kKeldrin) {
    return std::nullopt;
  }
  std::ifstream in(tokenPath(), std::ios::binary);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
  return token;
}

std::optional<ServiceStatus> askService() {
  std::optional<std::string> token = serviceToken();
  if (!token) return std::nullopt;
  return AskService(*token, server::kPort, kAskServiceTimeLimit);
}

// Whether Keldrin runs now: as the service, or as `keldrin run` (then it serves the page).
bool keldrinRunning() {
  return os::ServiceRunning() ||
         os::FindPortListener(server::kPort).kind == os::PortListener::Kind::kKeldrin;
}

// The status as a sentence, or with `short` as the one line of key=value pairs scripts read.
Error printStatus(bool brief) {
  auto print = [brief](bool protectionOn, bool hasPassword) {
    if (brief) {
      auto flag = [](bool b) { return b ? "true" : "false"; };
      std::cout << "service=" << flag(os::ServiceRunning()) << " protection=" << flag(protectionOn)
                << " password=" << flag(hasPassword) << "\n";
      return;
    }
    std::cout << (keldrinRunning() ? "Keldrin is running." : "Keldrin is not running.")
              << (protectionOn ? " Protection is on." : " Protection is off.")
              << (hasPassword ? " A password is set." : " No password is set.") << "\n";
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
  if (brief) {
    std::cout << "not installed\n";
  } else if (found.fileError || found.backupError) {
    // Installed once, but the record is lost: what the next start makes of it is worth knowing.
    std::cout << "Keldrin is not running, and its state file cannot be read: its next start "
                 "begins afresh, with protection on and no password.\n";
  } else {
    std::cout << "Keldrin is not installed.\n";
  }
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

// A refused uninstall is an event for whoever keeps the password: told to the running service,
// which keeps the events, or else written to the events file it starts from.
void noteRefusal() {
  logLine("uninstall refused: protection is on with a password");
  if (std::optional<std::string> token = serviceToken()) {
    if (TellService("/api/uninstall/refused", *token, server::kPort, kAskServiceTimeLimit)) return;
  }
  if (keldrinRunning()) return;  // its events would replace what is written here
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  app::Event event{.At = now, .Kind = "uninstall_refused", .Detail = ""};
  if (Error err = app::AddEvent(eventsPath(), event)) logLine("events: " + err.message());
}

// No word or flag gets past the guard: the only ways are the password and a finished wait.
Outcome uninstall(const std::vector<std::string>&) {
  if (!canUninstall()) {
    std::cout << kRefusedUninstall << "\n";
    noteRefusal();
    return {2, Error()};
  }
  if (Error err = os::RemoveService()) {
    logLine("remove service: " + err.message());
    std::cout << "The Keldrin service could not be removed: " << err.message() << "\n";
  } else {
    std::cout << "No Keldrin service is left installed.\n";
  }
  Assembly a = newApp();
  if (Error err = a.app->Open()) return {1, err};
  const state::State before = a.app->Snapshot();
  engine::Report report = a.app->RemoveAll();
  const state::State after = a.app->Snapshot();
  for (const std::string& line : report.Errors) logLine("uninstall: " + line);
  // What was undone, each part said once: the user sees that their own settings came back.
  if (report.HostsChanged) std::cout << "Keldrin's section is out of the hosts file.\n";
  if (before.SavedPolicies.size() > after.SavedPolicies.size()) {
    std::cout << "The " << before.SavedPolicies.size() - after.SavedPolicies.size()
              << " browser policy values Keldrin set are as they were before it.\n";
  }
  if (!before.ListsHash.empty() && after.ListsHash.empty()) {
    std::cout << "The browsers' lists of blocked addresses are deleted.\n";
  }
  std::error_code ignored;
  std::filesystem::remove(tokenPath(), ignored);
  std::filesystem::remove(eventsPath(), ignored);
  // The backup first: one left behind by a crash in between would bring this record back at the
  // next install.
  std::filesystem::remove(state::BackupPath(statePath()), ignored);
  std::filesystem::remove(statePath(), ignored);
  std::cout << "The state file, the events and the page's key are deleted; the log stays in "
            << PathText(os::DataDir()) << ".\n";
  logLine("uninstalled");
  if (!report.Errors.empty()) return {1, Error(report.Errors.front())};
  std::cout << "Keldrin is uninstalled.\n";
  return {};
}

Outcome runCommand(const std::vector<std::string>&) {
  if (Error err = os::CheckRightsToProtect()) {
    std::cout << err.message() << ".\n";
    return {1, Error()};
  }
  // In a sandbox the files are stand-ins, but the closing of programs is not: said first.
  if (std::string sandbox = os::SandboxRoot(); !sandbox.empty()) {
    std::cout << "Keldrin " << app::kVersion << ", sandbox: only " << sandbox
              << " is changed; the program watch is real (it closes blocked programs anywhere "
              << "on this machine). It blocks sites in the hosts file and the browsers' policies "
              << "below that folder. ";
  } else {
    std::cout << "Keldrin " << app::kVersion << " is protecting this machine: it blocks sites in "
              << "the hosts file and the browsers and closes games and other blocked programs. ";
  }
  std::cout << "Settings page: " << PageRoot() << " (keldrin open). Ctrl+C stops it; the "
            << "blocking stays until keldrin uninstall." << std::endl;
  // Never raised: the process runs until it is killed, and the blocking stays.
  StopSignal never;
  runService(never);
  return {};
}

Outcome serviceCommand(const std::vector<std::string>&) {
  return {0, os::RunService([](StopSignal& stop) { runService(stop); })};
}

Outcome openCommand(const std::vector<std::string>&) {
  PageTarget page = FindPage();
  if (!page.address.empty()) std::cout << page.address << std::endl;
  if (page.refusal) return {1, page.refusal};
  if (Error err = os::OpenURL(page.address)) {
    return {1, Error("no browser could be started (" + err.message() +
                     "): open the address above in your browser")};
  }
  return {};
}

Outcome statusCommand(const std::vector<std::string>& args) {
  return {0, printStatus(args.size() > 1 && args[1] == "--short")};
}

Outcome installCommand(const std::vector<std::string>&) { return {0, install()}; }

Outcome versionCommand(const std::vector<std::string>&) {
  std::cout << app::kVersion << "\n";
  return {};
}

Outcome canUninstallCommand(const std::vector<std::string>&) {
  if (canUninstall()) return {};
  std::cout << kRefusedCanUninstall << "\n";
  return {2, Error()};
}

Outcome helpCommand(const std::vector<std::string>&);

// Every command and its line of help: the usage text is made from this table, so the two cannot
// drift apart.
struct Command {
  std::string_view name;
  std::string_view help;  // empty: left out of the usage (started by the system, not by hand)
  Outcome (*run)(const std::vector<std::string>& args);
};
constexpr Command kCommands[] = {
    {"open", "open the settings page in the browser, and print its address", openCommand},
    {"status",
     "whether Keldrin runs, protection is on and a password is set\n"
     "(--short: one line of key=value pairs, for scripts)",
     statusCommand},
    {"run", "protect this machine from this console until it is stopped", runCommand},
    {"install", "install and start the service (administrator)", installCommand},
    {"uninstall",
     "remove the service and undo every change (refused while protection is on\n"
     "with a password, until the password or a finished 24-hour wait turns it off)",
     uninstall},
    {"can-uninstall", "exit code 2 and the reason when uninstall would be refused",
     canUninstallCommand},
    {"version", "print the version", versionCommand},
    {"help", "print this text", helpCommand},
    {"service", "", serviceCommand},
};

std::string usage() {
  std::string text =
      "Keldrin keeps distracting and adult sites and games away.\n"
      "\n"
      "Usage: keldrin [command]\n"
      "  (none)         open the settings page and print its address\n";
  constexpr size_t kColumn = 15;
  for (const Command& c : kCommands) {
    if (c.help.empty()) continue;
    std::string_view help = c.help;
    std::string first(c.name);
    for (bool head = true; !help.empty(); head = false) {
      size_t end = help.find('\n');
      std::string_view line = help.substr(0, end);
      text += "  " + (head ? first : std::string()) +
              std::string(kColumn - (head ? first.size() : 0), ' ') + std::string(line) + "\n";
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
  }
  return text;
}

Outcome helpCommand(const std::vector<std::string>&) {
  std::cout << usage();
  return {};
}

Outcome run(const std::vector<std::string>& args) {
  if (os::IsService()) return serviceCommand(args);
  // A start without a word, as a double click gives: the page, and where it is.
  if (args.empty()) {
    std::cout << "Keldrin " << app::kVersion << ".\n";
    return openCommand(args);
  }
  std::string_view word = args[0];
  if (word == "--help" || word == "-h") word = "help";
  for (const Command& c : kCommands) {
    if (c.name == word) return c.run(args);
  }
  // A mistyped word must not pass for success (it used to open the page and exit 0).
  std::cerr << "Unknown command '" << args[0] << "'.\n\n" << usage();
  return {2, Error()};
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
