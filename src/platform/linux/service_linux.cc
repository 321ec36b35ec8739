// The service on Linux: a systemd unit, and the executable from /proc.
//
// With a sandbox root (KELDRIN_ROOT set to anything but "/") the unit file is written below it and
// systemctl is never run: a sandbox has no service manager of its own, and its tests and demos
// must not install, start or stop anything on the real machine. There the service is never
// running.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "os/file.h"
#include "os/process.h"
#include "os/service.h"
#include "platform/posix/posix.h"
#include "platform/posix/stop_on_signal.h"

namespace keldrin::os {
namespace {

namespace posix = platform::posix;

constexpr std::string_view kUnit = "keldrin.service";
constexpr std::string_view kDescription =
    "Blocks distracting and adult websites in every browser (Keldrin).";

std::filesystem::path unitPath() { return posix::Under("etc/systemd/system") / std::string(kUnit); }

// Runs systemctl with the arguments; a start failure or a non-zero exit is an error.
Error systemctl(const std::vector<std::string>& args) {
  Result<int> code = os::RunHidden("systemctl", args);
  if (!code) return code.error();
  if (*code != 0) {
    std::string command = "systemctl";
    for (const std::string& a : args) command += " " + a;
    return Error(command + ": exit code " + std::to_string(*code));
  }
  return Error();
}

// The executable as one word of a unit's command line. systemd expands "%" specifiers and "$"
// variables everywhere, also inside quotes, so those are doubled; blanks, quotes and backslashes
// need the word quoted (with C escapes). A line break cannot be carried by a unit file line.
Result<std::string> execWord(const std::string& path) {
  std::string word;
  bool quote = false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("executable path holds a control character: " + path);
    }
    switch (c) {
      case '%':
        word += "%%";
        break;
      case '$':
        word += "$$";
        break;
      case '\\':
      case '"':
        word += '\\';
        word += c;
        quote = true;
        break;
      case ' ':
      case '\'':
      case ';':
        word += c;
        quote = true;
        break;
      default:
        word += c;
    }
  }
  return quote ? "\"" + word + "\"" : word;
}

// The unit. Restart=always brings the service back after any end that systemd did not ask for
// (a crash, a kill, a clean exit), 5 s later, as the Windows service's failure actions do; with
// no start limit, a crash loop never leaves it stopped for good. RefuseManualStop keeps
// `systemctl stop` (and restart) from switching it off by hand: only `keldrin uninstall`, once
// the password or a finished wait allows it, writes the unit without it and stops the service.
// The stop timeout bounds a body that does not finish (the runtime needs at most ~3 s).
std::string unitText(const std::string& execWord, bool refuseStop) {
  return "[Unit]\nDescription=" + std::string(kDescription) +
         "\nRefuseManualStop=" + (refuseStop ? "yes" : "no") +
         "\nStartLimitIntervalSec=0\n\n[Service]\nType=simple\nExecStart=" + execWord +
         " service\nRestart=always\nRestartSec=5\nTimeoutStopSec=15\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

Error writeUnit(const std::string& text) {
  std::filesystem::path path = unitPath();
  if (Error err = posix::MakeFolders(path.parent_path(), 0755)) return err;
  return WriteFileAtomically(path, text, FileAccess::kEveryoneReads);
}

// The ExecStart word of the unit as written, or "" when the file holds none.
std::string writtenExecWord() {
  std::ifstream in(unitPath());
  constexpr std::string_view kKey = "ExecStart=", kArg = " service";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey) && line.ends_with(kArg)) {
      return line.substr(kKey.size(), line.size() - kKey.size() - kArg.size());
    }
  }
  return "";
}

}  // namespace

Result<std::filesystem::path> ExecutablePath() {
  errno = 0;
  std::optional<std::string> exe = posix::ReadProcLink("/proc/self/exe");
  if (!exe) {
    return Fail(std::string("read /proc/self/exe: ") + std::strerror(errno != 0 ? errno : EINVAL));
  }
  return std::filesystem::path(*exe);
}

Error CheckServiceManager() {
  // systemd's own test of whether it runs the machine (sd_booted).
  std::error_code ec;
  if (!posix::IsSystemRoot() || std::filesystem::is_directory("/run/systemd/system", ec)) {
    return Error();
  }
  return Error(
      "this system does not run systemd, so Keldrin cannot be installed as a service here: start "
      "it with `keldrin run` instead (as root), and keep it running");
}

Error InstallService(const std::filesystem::path& exe,
                     const std::function<void(std::string_view)>& /*warn*/) {
  // systemd wants an absolute command.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(exe, ec);
  if (ec) return Error("executable path " + PathText(exe) + ": " + ec.message());
  Result<std::string> word = execWord(absolute.native());
  if (!word) return word.error();

  if (Error err = writeUnit(unitText(*word, true))) return err;

  if (!posix::IsSystemRoot()) return Error();
  if (Error err = systemctl({"daemon-reload"})) return err;
  if (Error err = systemctl({"enable", std::string(kUnit)})) return err;
  // A running service (an older command line, perhaps) is started anew, as installing over an
  // existing Windows service does; a restart would be a stop by hand, which the unit refuses.
  // Ended by a signal, it comes back through Restart=always; the start does not wait for that.
  if (ServiceRunning()) (void)systemctl({"kill", "--signal=SIGTERM", std::string(kUnit)});
  return systemctl({"start", std::string(kUnit)});
}

Error RemoveService() {
  std::filesystem::path path = unitPath();
  std::error_code ec;
  bool present = std::filesystem::exists(path, ec);
  if (ec) return posix::PathError("look for", path, ec.value());
  if (!present) return Error();  // nothing to remove
  bool system = posix::IsSystemRoot();
  // The caller allowed it (Guarded is false): the unit is written without its refusal first, so
  // that systemd lets it be stopped.
  std::string word = writtenExecWord();
  if (!word.empty()) {
    if (Error err = writeUnit(unitText(word, false))) return err;
    if (system) (void)systemctl({"daemon-reload"});
  }
  // Stopping may fail (not running, no systemd at all): removing goes on regardless.
  if (system) (void)systemctl({"disable", "--now", std::string(kUnit)});
  if (!std::filesystem::remove(path, ec) && ec) return posix::PathError("remove", path, ec.value());
  if (system) (void)systemctl({"daemon-reload"});
  return Error();
}

bool ServiceRunning() {
  if (!posix::IsSystemRoot()) return false;
  Result<int> code = RunHidden("systemctl", {"is-active", "--quiet", std::string(kUnit)});
  return code && *code == 0;
}

bool IsService() {
  // systemd gives every process it starts an invocation id; a child of such a process inherits
  // it, but only the unit's main process has systemd (PID 1) as its parent.
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::getppid() == 1;
}

// The unit refuses a stop by hand whatever the guard; uninstall lifts that.
Error SetServiceGuard(bool) { return Error(); }

Error RunService(const std::function<void(StopSignal&)>& body) {
  if (!IsService()) return Error("not started by the service manager");
  return posix::RunWithStopOnSignal(body);
}

}  // namespace keldrin::os
