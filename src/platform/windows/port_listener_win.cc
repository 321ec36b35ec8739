// Who listens on a loopback port: the system's TCP table with the owning process of each
// listener, against the Keldrin service's process (or this same program, for `keldrin run`).
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <vector>

#include "os/desktop.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;
using win::Handle;
using win::Narrow;

struct CloseService {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = platform::win::Unique<SC_HANDLE, CloseService>;

// The owners of the IPv4 listeners on `port` (a wildcard one takes the loopback's connections
// too), or nullopt when the table cannot be read.
std::optional<std::vector<DWORD>> listenerOwners(uint16_t port) {
  std::vector<BYTE> buffer;
  DWORD size = 0;
  DWORD got = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < 5 && got == ERROR_INSUFFICIENT_BUFFER; ++i) {
    buffer.resize(size);
    got = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                              TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (got != NO_ERROR) return std::nullopt;
  std::vector<DWORD> owners;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) owners.push_back(row.dwOwningPid);
  }
  return owners;
}

// The process id of the running Keldrin service; 0 when it does not run.
DWORD servicePid() {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  ServiceHandle service(OpenServiceW(scm.get(), L"Keldrin", SERVICE_QUERY_STATUS));
  if (!service) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed) ||
      status.dwCurrentState != SERVICE_RUNNING) {
    return 0;
  }
  return status.dwProcessId;
}

std::wstring imagePath(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return L"";
  std::wstring path(32768, L'\0');
  DWORD n = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &n)) return L"";
  path.resize(n);
  return path;
}

// Whether the process runs this very program file (`keldrin run` from a console).
bool runsThisProgram(DWORD pid) {
  std::wstring self(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return false;
  self.resize(n);
  std::wstring other = imagePath(pid);
  return !other.empty() &&
         CompareStringOrdinal(self.c_str(), -1, other.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// "name.exe (process N)", or "process N" when the process list does not have it.
std::string nameOf(DWORD pid) {
  std::string id = "process " + std::to_string(pid);
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = snapshot && Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return Narrow(entry.szExeFile) + " (" + id + ")";
  }
  return id;
}

}  // namespace

PortListener FindPortListener(uint16_t port) {
  std::optional<std::vector<DWORD>> owners = listenerOwners(port);
  if (!owners) return {PortListener::Kind::kOther, "a program the system would not name"};
  if (owners->empty()) return {};
  DWORD service = servicePid();
  for (DWORD pid : *owners) {
    if (pid != 0 && (pid == service || runsThisProgram(pid))) continue;
    // Wine's table names no owner (process 0) for any listener; there the running service has
    // to do. (Process 0 owns no socket on Windows.)
    if (pid == 0 && service != 0 && win::UnderWine()) continue;
    return {PortListener::Kind::kOther, nameOf(pid)};
  }
  return {PortListener::Kind::kKeldrin, ""};
}

}  // namespace keldrin::os
