// The service, the data folder and the browser on Linux: a systemd unit, a folder below
// $KELDRIN_ROOT, xdg-open.
//
// With a sandbox root (KELDRIN_ROOT set to anything but "/") the unit file is written below it and
// systemctl is never run: a sandbox has no service manager of its own, and its tests and demos
// must not install, start or stop anything on the real machine. There the service is never
// running.
#include "platform/linux/service_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "platform/file.h"
#include "platform/linux/posix.h"
#include "platform/process.h"
#include "platform/service.h"

namespace keldrin::platform {
namespace {

constexpr std::string_view kUnit = "keldrin.service";
constexpr std::string_view kDescription =
    "Blocks distracting and adult websites in every browser (Keldrin).";

std::filesystem::path unitPath() { return posix::Under("etc/systemd/system") / std::string(kUnit); }

// Runs systemctl with the arguments; a start failure or a non-zero exit is an error.
Error systemctl(const std::vector<std::string>& args) {
  Result<int> code = RunHidden("systemctl", args);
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

// mkdir -p with every folder it creates at exactly `mode`, whatever the umask: the folders on the
// way to the data folder must let ordinary users through to read the page token.
Error makeFolders(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const std::filesystem::path& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      if (::chmod(sofar.c_str(), mode) != 0) return posix::PathError("chmod", sofar, errno);
    } else if (errno != EEXIST) {
      return posix::PathError("create", sofar, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return posix::PathError("create", dir, errno);
  if (!S_ISDIR(st.st_mode)) return posix::PathError("create", dir, ENOTDIR);
  return Error();
}

// The write end of the pipe that turns a stop signal into a byte for the watcher thread; -1 when
// no service body runs. A signal handler may only do async-signal-safe work: write() is.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int sig) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

namespace linux_service {

Error RunWithStopOnSignal(const std::function<void(StopSignal&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  int none = -1;
  if (!signalPipe.compare_exchange_strong(none, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error("the service is already running in this process");
  }

  StopSignal stop;
  // Byte 0 ends the watcher; any other byte is a signal's number.
  std::thread watcher([&stop, fd = fds[0]] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      stop.Raise();
    }
  });

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction oldTerm {
  }, oldInt{};
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGINT, &sa, &oldInt);

  body(stop);

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  unsigned char end = 0;
  while (::write(fds[1], &end, 1) < 0 && errno == EINTR) {
  }
  watcher.join();
  signalPipe.store(-1);
  ::close(fds[0]);
  ::close(fds[1]);

  // A signal's byte is read before the end byte, so this sees every stop request made while the
  // body ran.
  if (!stop.Raised()) return Error("the service ended without a stop request");
  return Error();
}

}  // namespace linux_service

std::filesystem::path DataDir() { return posix::Under("var/lib/keldrin"); }

Error LockDataDir(const std::filesystem::path& dir) {
  if (Error err = makeFolders(dir, 0755)) return err;
  // Only root can give the folder to root; anyone else runs a sandbox and owns it already.
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) {
    return posix::PathError("chown", dir, errno);
  }
  // Also when the folder was there before, perhaps writable by others.
  if (::chmod(dir.c_str(), 0755) != 0) return posix::PathError("chmod", dir, errno);
  return Error();
}

bool IsAdmin() { return ::geteuid() == 0; }

Error OpenURL(std::string_view url) {
  Result<pid_t> pid = posix::Spawn("xdg-open", {std::string(url)});
  if (!pid) return pid.error();
  // xdg-open may stay until the browser it started ends: collect it in the background rather
  // than wait, so no zombie is left behind if this process lives on.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

Result<std::filesystem::path> ExecutablePath() {
  errno = 0;
  std::optional<std::string> exe = posix::ReadProcLink("/proc/self/exe");
  if (!exe) {
    return Fail(std::string("read /proc/self/exe: ") + std::strerror(errno != 0 ? errno : EINVAL));
  }
  return std::filesystem::path(*exe);
}

Error InstallService(const std::filesystem::path& exe) {
  // systemd wants an absolute command.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(exe, ec);
  if (ec) return Error("executable path " + PathText(exe) + ": " + ec.message());
  Result<std::string> word = execWord(absolute.native());
  if (!word) return word.error();

  // Restart after a crash or a failed exit, 5 s later, as the Windows service's failure actions
  // do; the stop timeout bounds a body that does not finish (the runtime needs at most ~3 s).
  std::string unit = "[Unit]\nDescription=" + std::string(kDescription) +
                     "\n\n[Service]\nType=simple\nExecStart=" + *word +
                     " service\nRestart=on-failure\nRestartSec=5\nTimeoutStopSec=15\n\n"
                     "[Install]\nWantedBy=multi-user.target\n";

  std::filesystem::path path = unitPath();
  if (Error err = makeFolders(path.parent_path(), 0755)) return err;
  std::filesystem::path temp = path;
  temp += ".tmp";
  if (Error err = WriteFileSynced(temp, unit)) return err;
  if (Error err = RenameReplacing(temp, path)) return err;

  if (!posix::IsSystemRoot()) return Error();
  if (Error err = systemctl({"daemon-reload"})) return err;
  if (Error err = systemctl({"enable", std::string(kUnit)})) return err;
  // restart, not start: an installed service that runs an older command line is started anew,
  // as installing over an existing Windows service stops and starts it.
  return systemctl({"restart", std::string(kUnit)});
}

Error RemoveService() {
  std::filesystem::path path = unitPath();
  std::error_code ec;
  bool present = std::filesystem::exists(path, ec);
  if (ec) return posix::PathError("look for", path, ec.value());
  if (!present) return Error();  // nothing to remove
  bool system = posix::IsSystemRoot();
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

Error RunService(const std::function<void(StopSignal&)>& body) {
  if (!IsService()) return Error("not started by the service manager");
  return linux_service::RunWithStopOnSignal(body);
}

}  // namespace keldrin::platform
