// The service on Windows: its installation, rights and removal through the service control
// manager, and its run under the dispatcher.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <atomic>
#include <cwchar>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/path.h"
#include "os/data_dir.h"
#include "os/desktop.h"
#include "os/service.h"
#include "platform/windows/security.h"
#include "platform/windows/service_execute.h"
#include "platform/windows/win.h"

namespace keldrin::platform {

namespace {

constexpr wchar_t kName[] = L"Keldrin";
constexpr wchar_t kDisplayName[] = L"Keldrin";
constexpr wchar_t kDescription[] =
    L"Blocks distracting and adult websites in every browser (Keldrin).";

struct CloseService {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
// A service manager or service handle, closed on every way out.
using ServiceHandle = win::Unique<SC_HANDLE, CloseService>;

Result<ServiceHandle> connect(DWORD access) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return std::unexpected(win::LastError("open service manager"));
  return scm;
}

// Waits up to 50 × 200 ms for the service to stop, from the state last known.
Error waitStopped(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 50 && state != SERVICE_STOPPED; ++i) {
    Sleep(200);
    SERVICE_STATUS_PROCESS now{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&now),
                              sizeof now, &needed)) {
      return win::LastError("query service");
    }
    state = now.dwCurrentState;
  }
  return Error();  // also when still not stopped: starting again then reports why
}

// Sends a control; ERROR_SUCCESS, with the state the service reported, or the manager's error.
DWORD sendControl(SC_HANDLE service, DWORD control, DWORD& state) {
  SERVICE_STATUS status{};
  if (!ControlService(service, control, &status)) return GetLastError();
  state = status.dwCurrentState;
  return ERROR_SUCCESS;
}

// Sends the control (stop, or the restart of an update) and waits for the service to stop.
Error endService(SC_HANDLE service, DWORD control) {
  DWORD state = 0;
  if (DWORD code = sendControl(service, control, state)) return win::WinError("stop service", code);
  return waitStopped(service, state);
}

Error stopService(SC_HANDLE service) { return endService(service, SERVICE_CONTROL_STOP); }

Error setDescription(SC_HANDLE service) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return win::LastError("set service description");
  }
  return Error();
}

// The configuration as the manager has it, or an empty record when it cannot be read.
struct Config {
  std::wstring loadOrderGroup;
  std::vector<wchar_t> dependencies;  // NUL-separated names ending in two NULs; empty: none
  std::wstring account;
};

Config readConfig(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<BYTE> buffer(needed);
  auto* raw = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, raw, needed, &needed)) return {};
  Config config;
  if (raw->lpLoadOrderGroup != nullptr) config.loadOrderGroup = raw->lpLoadOrderGroup;
  if (raw->lpServiceStartName != nullptr) config.account = raw->lpServiceStartName;
  if (raw->lpDependencies != nullptr && raw->lpDependencies[0] != L'\0') {
    wchar_t* end = raw->lpDependencies;
    while (*end != L'\0') end += wcslen(end) + 1;
    config.dependencies.assign(raw->lpDependencies, end + 1);
  }
  return config;
}

// nullptr ("no change") for a setting read as empty: writing an empty account name would not
// mean "as it was".
const wchar_t* orUnchanged(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

// Rewrites an existing service: automatic start, the always-quoted command line, the display
// name and the description; everything else as read.
Error reconfigure(SC_HANDLE service, const std::filesystem::path& exe) {
  Config config = readConfig(service);
  std::wstring command = L"\"" + exe.native() + L"\" service";
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                            command.c_str(), orUnchanged(config.loadOrderGroup), nullptr,
                            config.dependencies.empty() ? nullptr : config.dependencies.data(),
                            orUnchanged(config.account), nullptr, kDisplayName)) {
    return win::LastError("change service");
  }
  return setDescription(service);
}

Result<ServiceHandle> create(SC_HANDLE scm, const std::filesystem::path& exe) {
  std::wstring command = win::QuoteArg(exe.native()) + L" service";
  // No account name: the local system account.
  ServiceHandle service(CreateServiceW(
      scm, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return std::unexpected(win::LastError("create service"));
  if (Error err = setDescription(service.get())) {
    DeleteService(service.get());  // no half-made service is left behind
    return err;
  }
  return service;
}

// Restart 5 s after the first and second failure, 30 s after any later one; the count of
// failures starts again after a day without one. Also when the service stopped itself with an
// error (a restart for an update, a body that ended), not only after a crash. A failure leaves a
// working service, and is only told.
void setFailureActions(SC_HANDLE service, const std::function<void(std::string_view)>& warn) {
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) && warn) {
    warn(win::LastError("set the service's failure actions").message());
  }
  SERVICE_FAILURE_ACTIONS_FLAG always{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &always) && warn) {
    warn(win::LastError("set the service's failure actions for non-crash failures").message());
  }
}

// The keys that let the service run in Safe Mode, with and without networking (a key named after
// the service, its default value "Service", in each of these): otherwise a restart into Safe Mode
// would be a way to have the machine without Keldrin. Each is reached from its parent, which is
// always there on Windows (and made under Wine). The SYSTEM hive has no 32-bit view.
constexpr const wchar_t* kSafeBootParents[] = {
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal",
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network"};

Error writeSafeBootKeys() {
  static constexpr wchar_t kService[] = L"Service";
  for (const wchar_t* parent : kSafeBootParents) {
    std::string what = "write " + win::Narrow(parent) + "\\Keldrin";
    HKEY raw = nullptr;
    LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, parent, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_CREATE_SUB_KEY, nullptr, &raw, nullptr);
    if (made != ERROR_SUCCESS) return win::WinError(what, made);
    LSTATUS set = RegSetKeyValueW(raw, L"Keldrin", nullptr, REG_SZ, kService, sizeof kService);
    RegCloseKey(raw);
    if (set != ERROR_SUCCESS) return win::WinError(what, set);
  }
  return Error();
}

Error removeSafeBootKeys() {
  for (const wchar_t* parent : kSafeBootParents) {
    std::string what = "remove " + win::Narrow(parent) + "\\Keldrin";
    HKEY raw = nullptr;
    LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, parent, 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &raw, nullptr);
    if (opened != ERROR_SUCCESS) return win::WinError(what, opened);
    LSTATUS gone = RegDeleteKeyW(raw, L"Keldrin");
    RegCloseKey(raw);
    if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) return win::WinError(what, gone);
  }
  return Error();
}

// Sets the service's own rights for the guard (ServiceSecurity). Run by the service itself: the
// guarded rights leave no one else allowed to change them.
Error setServiceRights(bool guarded) {
  Result<ServiceHandle> scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return scm.error();
  ServiceHandle service(OpenServiceW(scm->get(), kName, WRITE_DAC | READ_CONTROL));
  if (!service) return win::LastError("open service");
  Result<win::SecurityDescriptor> rights = win::ServiceSecurity(guarded);
  if (!rights) return rights.error();
  if (!SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, rights->get())) {
    return win::LastError("set the service's rights");
  }
  return Error();
}

// The dispatcher's run: the body, the queue its handler fills and the status last reported,
// which every control request carries. Lives on RunService's stack while the dispatcher runs.
struct Dispatch {
  std::function<void(StopSignal&)> body;
  std::shared_ptr<windows_service::ControlQueue> queue =
      std::make_shared<windows_service::ControlQueue>();
  Mutex mu;
  windows_service::ServiceStatus current GUARDED_BY(mu);
  // Execute's result, set before the stopped state is reported.
  std::atomic<uint32_t> exitCode{0};
  std::atomic<bool> serviceSpecific{false};
  // Whether the guard holds, as the body last told it (SetServiceGuard); shared with a body
  // that may outlive the run.
  std::shared_ptr<std::atomic<bool>> guarded = std::make_shared<std::atomic<bool>>(true);
};

// ServiceMain gets no context from the dispatcher: this is how it finds the run.
std::atomic<Dispatch*> activeDispatch{nullptr};

// What SetServiceGuard reaches while the dispatcher runs: the run's queue and guard flag, shared
// so that a body that outlives the run touches nothing freed.
struct GuardLink {
  std::shared_ptr<windows_service::ControlQueue> queue;
  std::shared_ptr<std::atomic<bool>> guarded;
};
Mutex guardLinkMu;
GuardLink guardLink GUARDED_BY(guardLinkMu);

SERVICE_STATUS toWindows(const windows_service::ServiceStatus& s) {
  return SERVICE_STATUS{
      s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode,
      s.checkPoint,  s.waitHint};
}

// Runs on the dispatcher's thread; must return quickly, so it only queues the request.
DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void* context) {
  auto* dispatch = static_cast<Dispatch*>(context);
  windows_service::ServiceControl request{.command = control};
  {
    MutexLock lock(dispatch->mu);
    request.current = dispatch->current;
  }
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Refused to the manager while guarded (it should not have sent it).
      if (dispatch->guarded->load()) return ERROR_CALL_NOT_IMPLEMENTED;
      [[fallthrough]];
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
    case windows_service::kControlRestart:
      dispatch->queue->Push(request);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  Dispatch* dispatch = activeDispatch.load();
  if (dispatch == nullptr) return;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kName, controlHandler, dispatch);
  if (handle == nullptr) return;  // nothing can be reported without it
  auto report = [dispatch, handle](const windows_service::ServiceStatus& s) {
    {
      MutexLock lock(dispatch->mu);
      dispatch->current = s;
    }
    SERVICE_STATUS status = toWindows(s);
    SetServiceStatus(handle, &status);
  };
  windows_service::ExecuteResult result =
      windows_service::Execute(dispatch->queue, report, dispatch->body);
  dispatch->exitCode.store(result.exitCode);
  dispatch->serviceSpecific.store(result.serviceSpecific);
  windows_service::ServiceStatus stopped;
  stopped.currentState = windows_service::kStopped;
  if (result.serviceSpecific) {
    stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.serviceSpecificExitCode = result.exitCode;
  } else {
    stopped.win32ExitCode = result.exitCode;
  }
  SERVICE_STATUS status = toWindows(stopped);
  // Nothing of `dispatch` may be touched after this: once the manager has the stopped state,
  // RunService returns and the run is gone.
  SetServiceStatus(handle, &status);
}

}  // namespace

}  // namespace keldrin::platform

// The service and its helpers above live in the layer; these are what the rest of the program
// calls.
namespace keldrin::os {

using namespace platform;  // NOLINT: this file's own helpers

// The service control manager is always there.
Error CheckServiceManager() { return Error(); }

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win::LastError("executable path"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Cut short: the path did not fit. Long paths reach 32,767 characters.
    if (buffer.size() > 65536) {
      return std::unexpected(win::WinError("executable path", ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The rights an administrator keeps on the service while its guard holds: enough to restart it
// for an update.
constexpr DWORD kGuardedAccess =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_USER_DEFINED_CONTROL;

Error InstallService(const std::filesystem::path& exe,
                     const std::function<void(std::string_view)>& warn) {
  Result<ServiceHandle> scm = connect(SC_MANAGER_ALL_ACCESS);
  if (!scm) return scm.error();
  ServiceHandle service(OpenServiceW(scm->get(), kName, SERVICE_ALL_ACCESS));
  // While the guard holds, the service lets administrators restart it, not change it: an update
  // puts the new file at the same path and restarts it, and the service keeps its settings.
  bool guarded = !service && GetLastError() == ERROR_ACCESS_DENIED;
  if (guarded) service = ServiceHandle(OpenServiceW(scm->get(), kName, kGuardedAccess));
  if (service) {
    // A running service ends for the restart control and the manager starts it again (its
    // failure actions; below, the start); one too old to know that control is stopped.
    // Not running is fine; a stuck stop shows at the start.
    if (endService(service.get(), windows_service::kControlRestart)) {
      (void)stopService(service.get());
    }
    if (!guarded) {
      if (Error err = reconfigure(service.get(), exe)) return err;
    }
  } else {
    Result<ServiceHandle> created = create(scm->get(), exe);
    if (!created) return created.error();
    service = std::move(*created);
  }
  if (!guarded) {
    setFailureActions(service.get(), warn);
    if (Error err = writeSafeBootKeys(); err && warn) warn(err.message());
  }
  if (!StartServiceW(service.get(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {  // the failure actions were quicker
    return win::LastError("start service");
  }
  return Error();
}

Error RemoveService() {
  Result<ServiceHandle> scm = connect(SC_MANAGER_ALL_ACCESS);
  if (!scm) return scm.error();
  // The caller found the guard lifted; the service takes its own guard down within one pass of
  // its loop (2 s), so a refusal (its rights, or a stop it does not accept yet) is tried again
  // for a while. A stopped service that still holds its guarded rights is started to do so.
  ServiceHandle service;
  DWORD code = ERROR_SUCCESS;
  for (int i = 0; i < 30; ++i) {
    service = ServiceHandle(OpenServiceW(scm->get(), kName, SERVICE_ALL_ACCESS));
    if (service) break;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED) break;
    ServiceHandle limited(OpenServiceW(scm->get(), kName, kGuardedAccess));
    if (limited) (void)StartServiceW(limited.get(), 0, nullptr);
    Sleep(500);
  }
  if (!service) {
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return removeSafeBootKeys();  // nothing else
    return win::WinError("open service", code);
  }
  // Removing goes on whether it stopped or not.
  for (int i = 0; i < 30; ++i) {
    DWORD state = 0;
    DWORD sent = sendControl(service.get(), SERVICE_CONTROL_STOP, state);
    if (sent == ERROR_SUCCESS) {
      (void)waitStopped(service.get(), state);
      break;
    }
    if (sent != ERROR_INVALID_SERVICE_CONTROL && sent != ERROR_CALL_NOT_IMPLEMENTED) break;
    Sleep(500);
  }
  Error keys = removeSafeBootKeys();
  if (!DeleteService(service.get())) {
    DWORD deleted = GetLastError();
    // Removed already; the manager deletes it once the last handle to it is closed.
    if (deleted != ERROR_SERVICE_MARKED_FOR_DELETE) return win::WinError("delete service", deleted);
  }
  return keys;
}

bool ServiceRunning() {
  // Only the rights that a query needs, so that the answer is right for users as well.
  Result<ServiceHandle> scm = connect(SC_MANAGER_CONNECT);
  if (!scm) return false;
  ServiceHandle service(OpenServiceW(scm->get(), kName, SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return false;
  }
  return status.dwCurrentState == SERVICE_RUNNING;
}

bool IsService() {
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(entry);
  }
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool foundSelf = false;
  for (const PROCESSENTRY32W& p : processes) {
    if (p.th32ProcessID == self) {
      parent = p.th32ParentProcessID;
      foundSelf = true;
      break;
    }
  }
  if (!foundSelf) return false;
  for (const PROCESSENTRY32W& p : processes) {
    if (p.th32ProcessID != parent) continue;
    if (CompareStringOrdinal(p.szExeFile, -1, L"services.exe", -1, TRUE) != CSTR_EQUAL) {
      return false;
    }
    DWORD session = 0;
    if (!ProcessIdToSessionId(parent, &session)) return false;
    // The manager runs in session 0, which no user logs on to. Wine has no such session and
    // reports its services.exe in session 1; there the name has to do.
    return session == 0 || win::UnderWine();
  }
  return false;
}

Error SetServiceGuard(bool guarded) {
  GuardLink link;
  {
    MutexLock lock(guardLinkMu);
    link = guardLink;
  }
  if (!link.queue) return Error();  // not running as the service: nothing to guard
  // The rights go first when the guard comes, and last when it goes, so that neither opens a
  // moment where a stop by hand would be let through.
  Error err;
  if (guarded) err = setServiceRights(true);
  link.guarded->store(guarded);
  link.queue->Push({.command = windows_service::kGuardChanged, .guarded = guarded});
  if (!guarded) err = setServiceRights(false);
  return err;
}

Error RunService(const std::function<void(StopSignal&)>& body) {
  Dispatch dispatch;
  dispatch.body = body;
  Dispatch* none = nullptr;
  if (!activeDispatch.compare_exchange_strong(none, &dispatch)) {
    return Error("the service is already running in this process");
  }
  {
    MutexLock lock(guardLinkMu);
    guardLink = {dispatch.queue, dispatch.guarded};
  }
  wchar_t name[] = L"Keldrin";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped, or at once (error 1063) when the manager did not start
  // this process.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  {
    MutexLock lock(guardLinkMu);
    guardLink = {};
  }
  activeDispatch.store(nullptr);
  if (!ok) return win::WinError("start service dispatcher", code);
  // The manager already has the exit code; this is for the log. An end for an update's restart
  // is no failure of the body.
  if (dispatch.exitCode.load() != 0 && !dispatch.serviceSpecific.load()) {
    return Error("the service ended without a stop request");
  }
  return Error();
}

}  // namespace keldrin::os
