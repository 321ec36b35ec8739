// The Windows System: the hosts file below %SystemRoot%, the DNS client, the local-machine
// registry in its 64-bit view, and the Toolhelp process list. Holds no state but what it read of
// the running processes (processes_win.cc); every operation opens and closes its own handles, so
// two threads may call it at once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "os/data_dir.h"
#include "os/hosts_file.h"
#include "os/process.h"
#include "os/system.h"
#include "platform/windows/hosts_win.h"
#include "platform/windows/processes_win.h"
#include "platform/windows/win.h"

namespace keldrin::platform {
namespace {

using os::RegValue;
using os::ValueKind::kNumber;
using os::ValueKind::kOther;
using os::ValueKind::kString;

// Every key in the 64-bit view, also from a 32-bit build, where the policies the browsers read
// would otherwise land in WOW6432Node.
constexpr REGSAM kRead = KEY_QUERY_VALUE | KEY_WOW64_64KEY;
constexpr REGSAM kWrite = KEY_SET_VALUE | KEY_WOW64_64KEY;
static_assert(kRead == 0x101 && kWrite == 0x102);

struct CloseKey {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
// A registry key, closed on every way out.
using Key = win::Unique<HKEY, CloseKey>;

// Opens path below HKLM; the status is the system's (ERROR_FILE_NOT_FOUND: no such key).
LSTATUS openKey(std::string_view path, REGSAM access, Key& key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::Widen(path).c_str(), 0, access, key.out());
}

// Creates path below HKLM with every missing parent, or opens it, for writing values.
LSTATUS createKey(std::string_view path, Key& key) {
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::Widen(path).c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, kWrite, nullptr, key.out(), nullptr);
}

std::string valueName(std::string_view path, std::string_view name) {
  return std::string(path) + "\\" + std::string(name);
}

// Writes a REG_SZ value. The size counts the terminating NUL, which readers of REG_SZ expect.
LSTATUS setText(HKEY key, const std::wstring& name, std::string_view text) {
  std::wstring data = win::Widen(text);
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

// The one registry writer: REG_SZ for kind 0, REG_DWORD for every other kind. A value of
// another type under the same name is replaced.
Error setValue(std::string_view path, std::string_view name, os::ValueKind kind,
               std::string_view text, uint32_t number) {
  Key key;
  if (LSTATUS s = createKey(path, key); s != ERROR_SUCCESS) {
    return win::WinError("create " + std::string(path), static_cast<DWORD>(s));
  }
  std::wstring wname = win::Widen(name);
  LSTATUS s;
  if (kind != os::ValueKind::kString) {
    DWORD data = number;
    s = RegSetValueExW(key.get(), wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof data);
  } else {
    s = setText(key.get(), wname, text);
  }
  if (s != ERROR_SUCCESS) {
    return win::WinError("set " + valueName(path, name), static_cast<DWORD>(s));
  }
  return Error();
}

// The text of a REG_SZ or REG_EXPAND_SZ value as stored: not expanded, up to its first NUL.
// nullopt when the value went away since its type was asked for.
Result<std::optional<std::string>> readText(HKEY key, const std::wstring& name, DWORD size,
                                            const std::string& what) {
  std::wstring data;
  for (;;) {
    data.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    LSTATUS s = RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (s == ERROR_MORE_DATA) {  // grew meanwhile
      size = bytes;
      continue;
    }
    if (s == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (s != ERROR_SUCCESS) {
      return std::unexpected(win::WinError("read " + what, static_cast<DWORD>(s)));
    }
    data.resize(bytes / sizeof(wchar_t));
    break;
  }
  return win::Narrow(std::wstring_view(data.c_str(), wcsnlen(data.c_str(), data.size())));
}

// The environment's value, "" when unset.
std::wstring environment(const wchar_t* name) {
  std::wstring value;
  for (DWORD size = 256;;) {
    value.assign(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    if (n < size) {
      value.resize(n);
      return value;
    }
    size = n;  // too small: n is the size needed, with the NUL
  }
}

}  // namespace

std::filesystem::path HostsPath() {
  std::wstring root = environment(L"SystemRoot");
  if (root.empty()) root = L"C:\\Windows";
  return (std::filesystem::path(root) / L"System32" / L"drivers" / L"etc" / L"hosts")
      .lexically_normal();
}

namespace {

// The hosts file, and the copy of the text of a write in place, kept until it is done.
os::HostsPaths hostsPaths() {
  return os::HostsPathsFor(HostsPath(), os::DataDir() / L"hosts.pending");
}

// A process as the list showed it: its image path and when it started. A process id is given
// to a new process once the old one has ended; the start time tells them apart.
struct Identity {
  std::string path;  // empty when it cannot be read
  uint64_t started = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identityOf(HANDLE process) { return {ImagePath(process), StartOf(process)}; }

// What the last Processes call of this thread listed: Kill closes a process only as it was
// listed, on the same thread that decided to close it (another thread's newer list could already
// show a new process under the same id).
thread_local std::unordered_map<DWORD, Identity> listed;

// The service that runs in the process, when it is a service's own process; "" otherwise.
std::wstring serviceOf(DWORD pid) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (scm == nullptr) return L"";
  std::vector<BYTE> buffer(64 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  std::wstring name;
  for (;;) {
    BOOL ok = EnumServicesStatusExW(
        scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32_OWN_PROCESS, SERVICE_ACTIVE, buffer.data(),
        static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count && name.empty(); ++i) {
      if (services[i].ServiceStatusProcess.dwProcessId == pid) name = services[i].lpServiceName;
    }
    if (ok || !name.empty()) break;
  }
  CloseServiceHandle(scm);
  return name;
}

// Stops a service by its manager: ended by hand, the manager would take it for a failure and
// start it again, and the program watch would close it every 2 seconds.
Error stopService(const std::wstring& name, const std::string& what) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return win::LastError("stop the service of " + what);
  SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_STOP);
  SERVICE_STATUS status{};
  Error err;
  if (service == nullptr || !ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    err = win::LastError(what + " runs as the service " + win::Narrow(name) +
                         ", which could not be stopped");
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return err;
}

// getaddrinfo needs Winsock started in this process. The page server starts it too, but the
// resolver must not depend on that; the count this adds is never given back, as Winsock stays in
// use until the process ends.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class Windows final : public os::System {
 public:
  Error DeleteKey(std::string_view path) override {
    LSTATUS s = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, win::Widen(path).c_str(), KEY_WOW64_64KEY, 0);
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return Error();
    return win::WinError("delete " + std::string(path), static_cast<DWORD>(s));
  }

  void FlushDNS() override {
    // Nothing to do about a failure: the cache expires by itself.
    (void)os::RunHidden("ipconfig", {"/flushdns"});
  }

  Result<RegValue> GetValue(std::string_view path, std::string_view name) override {
    Key key;
    if (LSTATUS s = openKey(path, kRead, key); s != ERROR_SUCCESS) {
      if (s == ERROR_FILE_NOT_FOUND) return RegValue{};
      return std::unexpected(win::WinError("open " + std::string(path), static_cast<DWORD>(s)));
    }
    std::wstring wname = win::Widen(name);
    std::string what = valueName(path, name);
    DWORD type = REG_NONE, size = 0;
    LSTATUS s = RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (s == ERROR_FILE_NOT_FOUND) return RegValue{};
    if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA) {
      return std::unexpected(win::WinError("read " + what, static_cast<DWORD>(s)));
    }
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        Result<std::optional<std::string>> text = readText(key.get(), wname, size, what);
        if (!text) return text.error();
        if (!*text) return RegValue{};
        return RegValue{.Existed = true, .Kind = os::ValueKind::kString, .Str = std::move(**text)};
      }
      case REG_DWORD: {
        // A REG_DWORD of another size than 4 bytes is malformed: not a number we could put back.
        if (size != sizeof(DWORD)) break;
        DWORD data = 0, bytes = sizeof data;
        s = RegQueryValueExW(key.get(), wname.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&data), &bytes);
        if (s == ERROR_FILE_NOT_FOUND) return RegValue{};
        if (s != ERROR_SUCCESS) {
          return std::unexpected(win::WinError("read " + what, static_cast<DWORD>(s)));
        }
        return RegValue{.Existed = true, .Kind = os::ValueKind::kNumber, .Num = data};
      }
      default:
        break;
    }
    return RegValue{.Existed = true, .Kind = os::ValueKind::kOther};
  }

  Error Kill(uint32_t pid) override {
    std::string what = "process " + std::to_string(pid);
    auto seen = listed.find(pid);
    if (seen == listed.end()) return Error(what + " was not in the process list");
    // One handle for the check and the end: what is checked is what is closed.
    win::Handle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return win::LastError("open " + what);
    if (identityOf(process.get()) != seen->second) {
      return Error(what + " is another program now than the one listed");
    }
    if (std::wstring service = serviceOf(pid); !service.empty()) return stopService(service, what);
    if (!TerminateProcess(process.get(), 1)) return win::LastError("terminate " + what);
    return Error();
  }

  Result<std::vector<os::Proc>> Processes() override {
    Result<std::vector<os::Proc>> procs = processes_.Read();
    if (!procs) return procs;
    listed.clear();
    for (const os::Proc& p : *procs) listed[p.PID] = Identity{p.Path, p.Start};
    return procs;
  }

  Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path,
                                      size_t maxBytes) override {
    return platform::ReadProcessFile(pid, path, maxBytes);
  }

  Result<std::string> ReadHosts() override { return os::ReadHostsFile(*hostsFiles_, hostsPaths()); }

  std::vector<std::string> Resolve(std::string_view host) override {
    std::vector<std::string> out;
    // An empty name would ask for this machine's own addresses.
    if (host.empty() || host.find('\0') != std::string_view::npos || !winsockReady()) return out;
    // Both families: an IPv4-mapped IPv6 answer counts as its IPv4 address. One socket type
    // only, or every address comes back once per type.
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* result = nullptr;
    if (GetAddrInfoW(win::Widen(host).c_str(), nullptr, &hints, &result) != 0) return out;
    std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owned(result, &FreeAddrInfoW);
    for (const ADDRINFOW* a = result; a != nullptr; a = a->ai_next) {
      unsigned char b[4];
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
        const unsigned char* v6 =
            reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr;
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(v6, kMapped, sizeof kMapped) != 0) continue;
        std::memcpy(b, v6 + 12, 4);
      } else {
        continue;
      }
      if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) continue;
      out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                    "." + std::to_string(b[3]));
    }
    return out;
  }

  Error RestoreValue(std::string_view path, std::string_view name, const RegValue& saved) override {
    if (saved.Existed &&
        (saved.Kind == os::ValueKind::kString || saved.Kind == os::ValueKind::kNumber)) {
      return setValue(path, name, saved.Kind, saved.Str, saved.Num);
    }
    // It did not exist, or had a type we cannot write back: delete it.
    Key key;
    if (LSTATUS s = openKey(path, kWrite, key); s != ERROR_SUCCESS) {
      if (s == ERROR_FILE_NOT_FOUND) return Error();
      return win::WinError("open " + std::string(path), static_cast<DWORD>(s));
    }
    LSTATUS s = RegDeleteValueW(key.get(), win::Widen(name).c_str());
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return Error();
    return win::WinError("delete " + valueName(path, name), static_cast<DWORD>(s));
  }

  Error SetList(std::string_view path, std::span<const std::string> items) override {
    if (Error err = DeleteKey(path)) return err;
    Key key;
    if (LSTATUS s = createKey(path, key); s != ERROR_SUCCESS) {
      return win::WinError("create " + std::string(path), static_cast<DWORD>(s));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      std::string name = os::ItemName(i);
      LSTATUS s = setText(key.get(), win::Widen(name), items[i]);
      if (s != ERROR_SUCCESS) {
        return win::WinError("set " + valueName(path, name), static_cast<DWORD>(s));
      }
    }
    return Error();
  }

  Error SetValue(const os::Value& v) override {
    return setValue(v.Path, v.Name, v.Kind, v.Str, v.Num);
  }

  Result<os::HostsWrite> WriteHosts(std::string_view text, std::string_view expected) override {
    return os::WriteHostsFile(*hostsFiles_, hostsPaths(), text, expected);
  }

 private:
  // Holds nothing but the way to the files: the same for every call and thread.
  const std::unique_ptr<os::HostsFiles> hostsFiles_ = os::NewHostsFiles();
  // What was read of the running processes: each is read once.
  ProcessList processes_;
};

}  // namespace
}  // namespace keldrin::platform

namespace keldrin::os {

std::unique_ptr<System> NewSystem() { return std::make_unique<platform::Windows>(); }

}  // namespace keldrin::os
