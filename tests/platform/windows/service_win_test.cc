// The Windows service layer: the service state machine driven through its queue, the data folder
// and process facts, and the real service manager with a stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "os/data_dir.h"
#include "os/desktop.h"
#include "os/service.h"
#include "platform/windows/service_execute.h"
#include "platform/windows/win.h"
#include "tests/base/test_dir.h"
#include "tests/platform/windows/scoped_env_win.h"
// After windows.h (through win.h): FSCTL_SET_REPARSE_POINT, to make a junction; SDDL.
#include <sddl.h>
#include <winioctl.h>

namespace keldrin::platform {
namespace windows_service {

// For gtest's messages.
void PrintTo(const ServiceStatus& s, std::ostream* out) {
  *out << "{state " << s.currentState << " accepts " << s.controlsAccepted << " checkpoint "
       << s.checkPoint << " hint " << s.waitHint << " exit " << s.win32ExitCode << "}";
}

}  // namespace windows_service

namespace {

using namespace std::chrono_literals;
using namespace os;  // the functions under test
namespace ws = windows_service;

ws::ServiceStatus status(uint32_t state, uint32_t accepted, uint32_t waitHint = 0) {
  ws::ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  s.waitHint = waitHint;
  return s;
}

// Runs Execute on a thread of its own, as the dispatcher does, and records every report.
class ExecuteRun {
 public:
  ExecuteRun(std::function<void(StopSignal&)> body, std::chrono::milliseconds limit) {
    result_ = std::async(std::launch::async, [this, body = std::move(body), limit] {
      return ws::Execute(
          queue_,
          [this](const ws::ServiceStatus& s) {
            std::lock_guard lock(mu_);
            reports_.push_back(s);
          },
          body, limit);
    });
  }
  ~ExecuteRun() {
    // Never leave Execute blocked on the queue behind a failed test.
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
      queue_->Push({.command = ws::kControlShutdown});
    }
  }

  void Send(uint32_t command, ws::ServiceStatus current = {}) {
    queue_->Push({.command = command, .current = current});
  }
  // What the body says when the guard changes.
  void Guard(bool guarded) { queue_->Push({.command = ws::kGuardChanged, .guarded = guarded}); }
  // The outcome, or nullopt when Execute has not returned within 5 s.
  std::optional<ws::ExecuteResult> Outcome() {
    if (result_.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::vector<ws::ServiceStatus> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::shared_ptr<ws::ControlQueue> queue_ = std::make_shared<ws::ControlQueue>();
  std::mutex mu_;  // guards reports_
  std::vector<ws::ServiceStatus> reports_;
  std::future<ws::ExecuteResult> result_;
};

// A body that runs until it is asked to stop and notes that it was.
struct StoppableBody {
  std::shared_ptr<std::atomic<bool>> sawStop = std::make_shared<std::atomic<bool>>(false);
  std::function<void(StopSignal&)> fn() const {
    return [seen = sawStop](StopSignal& stop) {
      if (stop.WaitFor(10s)) *seen = true;
    };
  }
};

// In the tables below: the body's word that the guard is lifted, or holds again.
constexpr uint32_t kLifted = 0xffff'fff0;
constexpr uint32_t kGuarded = 0xffff'fff1;

TEST(WindowsServiceExecute, ControlsUntilStop) {
  const ws::ServiceStatus startPending = status(ws::kStartPending, 0);
  const ws::ServiceStatus guarded = status(ws::kRunning, ws::kAcceptGuarded);
  const ws::ServiceStatus running = status(ws::kRunning, ws::kAcceptStopShutdown);
  const ws::ServiceStatus stopPending = status(ws::kStopPending, 0, 10000);
  // What an interrogation carries is reported back as it is, whatever it holds.
  ws::ServiceStatus carried = status(ws::kRunning, ws::kAcceptStopShutdown, 9);
  carried.checkPoint = 7;
  carried.win32ExitCode = 3;

  struct Case {
    const char* row;
    std::vector<uint32_t> controls;
    std::vector<ws::ServiceStatus> reports;
    bool restart = false;  // ended for an update's restart: service-specific exit code
  } cases[] = {
      // Guarded from the start, until the body has looked at its record.
      {"stop once lifted",
       {kLifted, ws::kControlStop},
       {startPending, guarded, running, stopPending}},
      {"shutdown while guarded", {ws::kControlShutdown}, {startPending, guarded, stopPending}},
      {"preshutdown while guarded",
       {ws::kControlPreshutdown},
       {startPending, guarded, stopPending}},
      // A stop sent before the manager saw the guard come is not obeyed: the interrogation after
      // it is still answered.
      {"stop while guarded ignored",
       {ws::kControlStop, ws::kControlInterrogate, ws::kControlShutdown},
       {startPending, guarded, carried, stopPending}},
      // Only a change is reported.
      {"guard lifted and back",
       {kLifted, kLifted, kGuarded, ws::kControlStop, ws::kControlInterrogate, kLifted,
        ws::kControlStop},
       {startPending, guarded, running, guarded, carried, running, stopPending}},
      {"interrogate, then stop",
       {kLifted, ws::kControlInterrogate, ws::kControlInterrogate, ws::kControlStop},
       {startPending, guarded, running, carried, carried, stopPending}},
      // Pause, continue, parameter change, another user-defined control: the interrogation after
      // them is still answered, so none of them ended the loop.
      {"others ignored",
       {kLifted, 2, 3, 6, 129, ws::kControlInterrogate, ws::kControlShutdown},
       {startPending, guarded, running, carried, stopPending}},
      // An update's restart ends it, guarded or not, as a failure the manager restarts.
      {"restart while guarded", {ws::kControlRestart}, {startPending, guarded, stopPending}, true},
  };
  for (const Case& c : cases) {
    StoppableBody body;
    ExecuteRun run(body.fn(), 10s);
    for (uint32_t command : c.controls) {
      if (command == kLifted || command == kGuarded) {
        run.Guard(command == kGuarded);
      } else {
        run.Send(command, carried);
      }
    }
    std::optional<ws::ExecuteResult> result = run.Outcome();
    ASSERT_TRUE(result.has_value()) << c.row << ": Execute did not return";
    EXPECT_EQ(result->serviceSpecific, c.restart) << c.row;
    EXPECT_EQ(result->exitCode, c.restart ? ws::kRestartExitCode : 0u) << c.row;
    EXPECT_TRUE(*body.sawStop) << c.row;
    EXPECT_EQ(run.Reports(), c.reports) << c.row;
  }
}

TEST(WindowsServiceExecute, BodyEndingByItselfFails) {
  auto stopRaised = std::make_shared<std::atomic<bool>>(true);
  ExecuteRun run([stopRaised](StopSignal& stop) { *stopRaised = stop.Raised(); }, 10s);
  std::optional<ws::ExecuteResult> result = run.Outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->serviceSpecific);
  EXPECT_EQ(result->exitCode, 1u);
  EXPECT_FALSE(*stopRaised);
  // No stop pending: the dispatcher reports the stop with the exit code.
  EXPECT_EQ(run.Reports(),
            (std::vector{status(ws::kStartPending, 0), status(ws::kRunning, ws::kAcceptGuarded)}));
}

TEST(WindowsServiceExecute, BodyIgnoringTheStopIsLeftBehind) {
  // The body outlives Execute: it owns what it waits on and tells when it has ended.
  auto release = std::make_shared<StopSignal>();
  auto ended = std::make_shared<StopSignal>();
  ExecuteRun run(
      [release, ended](StopSignal&) {
        release->WaitFor(10s);
        ended->Raise();
      },
      200ms);
  auto start = std::chrono::steady_clock::now();
  run.Send(ws::kControlShutdown);
  std::optional<ws::ExecuteResult> result = run.Outcome();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0u);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(run.Reports().back(), status(ws::kStopPending, 0, 200));
  EXPECT_FALSE(ended->Raised());
  release->Raise();
  EXPECT_TRUE(ended->WaitFor(5s));
}

TEST(WindowsService, DataDirIsTheMachinesProgramDataWhateverTheEnvironmentSays) {
  std::filesystem::path expected = DataDir();
  EXPECT_EQ(expected.filename(), L"Keldrin");
  EXPECT_TRUE(expected.is_absolute()) << PathText(expected);
  for (std::optional<std::wstring> programData :
       {std::optional<std::wstring>(L"D:\\Elsewhere"), std::optional<std::wstring>(L""),
        std::optional<std::wstring>()}) {
    ScopedEnv env(L"ProgramData", programData);
    EXPECT_EQ(DataDir(), expected) << win::Narrow(programData.value_or(L"(unset)"));
  }
}

TEST(WindowsService, LockDataDir) {
  TestDir temp("keldrin-svc");
  std::filesystem::path dir = temp.path() / "Program Data" / "Keldrin";
  Error err = LockDataDir(dir);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(LockDataDir(dir)) << "an existing folder";

  // A file where a folder should be: the folder cannot be made, and that is the error.
  std::ofstream(temp.path() / "file") << "x";
  Error blocked = LockDataDir(temp.path() / "file" / "Keldrin");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message().rfind("create ", 0), 0u) << blocked.message();
}

// A junction at `link` to the folder `target`, as `mklink /J` makes one: a mount-point reparse
// point set with FSCTL_SET_REPARSE_POINT. False where the system cannot make one.
bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  win::Handle dir(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return false;
  std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
  // The mount-point layout of REPARSE_DATA_BUFFER, which only the driver kit's headers define.
  struct MountPoint {
    DWORD tag;
    WORD dataLength, reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    wchar_t names[1024];
  } data{};
  WORD subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substituteOffset = 0;
  data.substituteLength = subBytes;
  data.printOffset = static_cast<WORD>(subBytes + sizeof(wchar_t));
  data.printLength = printBytes;
  substitute.copy(data.names, substitute.size());
  print.copy(data.names + substitute.size() + 1, print.size());
  data.dataLength =
      static_cast<WORD>(4 * sizeof(WORD) + subBytes + printBytes + 2 * sizeof(wchar_t));
  DWORD returned = 0;
  return DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, &data,
                         8 + static_cast<DWORD>(data.dataLength), nullptr, 0, &returned, nullptr);
}

// Under Wine: the Unix name of a Windows path, and a Unix program run on Unix paths (Wine runs
// one started by its command line alone, not when it is named as the application, as RunHidden
// names it). Wine does not wait for such a program: `done` is awaited instead.
std::string unixName(const std::filesystem::path& p) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = toUnix != nullptr ? toUnix(p.c_str()) : nullptr;
  std::string out = name != nullptr ? name : "";
  if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

bool runUnix(std::wstring_view program, const std::vector<std::filesystem::path>& paths,
             const std::function<bool()>& done) {
  std::wstring line(program);
  for (const std::filesystem::path& p : paths) {
    std::string name = unixName(p);
    if (name.empty()) return false;
    line += L" " + win::QuoteArg(win::Widen(name));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return false;
  }
  win::Handle process(info.hProcess), thread(info.hThread);
  for (int i = 0; i < 50; ++i) {
    if (done()) return true;
    Sleep(100);
  }
  return false;
}

// Wine cannot make a junction (FSCTL_SET_REPARSE_POINT answers "not supported") and its
// CreateSymbolicLinkW succeeds without making anything; but it shows a Unix symbolic link as a
// reparse point, so under Wine the link is made from the Unix side.
bool makeUnixLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!win::UnderWine()) return false;
  return runUnix(L"Z:\\bin\\ln -s", {target, link},
                 [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

// A user can make C:\ProgramData\Keldrin before Keldrin is installed, as a link to a folder of
// theirs: install must refuse it rather than set rights on, or write into, what it points to.
TEST(WindowsService, ProcessFacts) {
  EXPECT_TRUE(IsAdmin());     // Wine's token is elevated; so is that of an elevated test run
  EXPECT_FALSE(IsService());  // started from a console, not by the manager

  Result<std::filesystem::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute()) << PathText(*exe);
  EXPECT_EQ(exe->filename(), "keldrin_tests.exe");
  EXPECT_TRUE(std::filesystem::exists(*exe)) << PathText(*exe);
}

TEST(WindowsService, OpenURLRefusesAllButWebAddresses) {
  // Each would make ShellExecute start a program or open a file. (A web address would open a
  // browser, so none is tried here.)
  for (const char* url : {"", "C:\\Windows\\System32\\calc.exe", "calc", "file:///C:/x.exe",
                          "javascript:alert(1)", "http:", "http://", "httpx://a", " http://a"}) {
    Error err = OpenURL(url);
    EXPECT_EQ(err.message(), "not a web address: " + std::string(url)) << url;
  }
}

TEST(WindowsService, RunServiceFromAConsoleFails) {
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  Error err = RunService([&ran](StopSignal&) { ran = true; });
  // Windows fails at once; Wine first waits 10 s for a control pipe that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(
      err.message(),
      win::WinError("start service dispatcher", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).message());
  EXPECT_FALSE(ran);
  // The failed run leaves nothing of ours behind. (Windows fails the same way again; Wine
  // answers "already running" from then on.)
  Error again = RunService([](StopSignal&) {});
  EXPECT_EQ(again.message().rfind("start service dispatcher: ", 0), 0u) << again.message();
}

TEST(WindowsService, NothingInstalled) {
  // The test prefix has no Keldrin service.
  EXPECT_FALSE(ServiceRunning());
  EXPECT_FALSE(RemoveService()) << RemoveService().message();
}

// The service manager's record of the Keldrin service.
struct Installed {
  std::wstring command;
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::wstring group;
  std::wstring account;
  std::wstring displayName;
  std::wstring description;
  // (action type, delay in ms) each, then (0, reset period in seconds); nullopt when the
  // manager cannot tell (Wine stores no failure actions).
  std::optional<std::vector<std::pair<int, DWORD>>> failureActions;
  // Whether they fire on non-crash failures too; nullopt when the manager cannot tell.
  std::optional<bool> failureActionsOnNonCrash;
};

std::optional<Installed> readInstalled() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return std::nullopt;
  SC_HANDLE service = OpenServiceW(scm, L"Keldrin", SERVICE_QUERY_CONFIG);
  std::optional<Installed> out;
  if (service != nullptr) {
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service, config, 8192, &needed)) {
      auto text = [](const wchar_t* s) { return std::wstring(s != nullptr ? s : L""); };
      out = Installed{.command = text(config->lpBinaryPathName),
                      .type = config->dwServiceType,
                      .start = config->dwStartType,
                      .errorControl = config->dwErrorControl,
                      .group = text(config->lpLoadOrderGroup),
                      .account = text(config->lpServiceStartName),
                      .displayName = text(config->lpDisplayName)};
      if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), 8192, &needed)) {
        out->description =
            text(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription);
      }
      if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), 8192,
                               &needed)) {
        auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        out->failureActions.emplace();
        for (DWORD i = 0; i < failure->cActions; ++i) {
          out->failureActions->emplace_back(failure->lpsaActions[i].Type,
                                            failure->lpsaActions[i].Delay);
        }
        out->failureActions->emplace_back(0, failure->dwResetPeriod);
      }
      if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buffer.data(), 8192,
                               &needed)) {
        out->failureActionsOnNonCrash =
            reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                ->fFailureActionsOnNonCrashFailures != FALSE;
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return out;
}

// The default value of the service's key under SafeBoot\<mode>; "(none)" when the key is missing.
std::wstring safeBootValue(const std::wstring& mode) {
  // From the parent, as the layer reaches it (see writeSafeBootKeys for why).
  std::wstring parent = L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\" + mode;
  HKEY raw = nullptr;
  LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, nullptr, 0, KEY_READ,
                                   nullptr, &raw, nullptr);
  if (opened != ERROR_SUCCESS) return L"(error " + std::to_wstring(opened) + L")";
  wchar_t data[64] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  LSTATUS got = RegGetValueW(raw, L"Keldrin", nullptr, RRF_RT_REG_SZ, nullptr, data, &size);
  RegCloseKey(raw);
  if (got == ERROR_FILE_NOT_FOUND) return L"(none)";
  if (got != ERROR_SUCCESS) return L"(error " + std::to_wstring(got) + L")";
  return data;
}

// The controls the running service accepts now (0 when it cannot be asked).
DWORD acceptedControls() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, L"Keldrin", SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  DWORD accepted =
      service != nullptr && QueryServiceStatus(service, &status) ? status.dwControlsAccepted : 0;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return accepted;
}

// Asks the manager to stop the service, as `sc stop` does: ERROR_SUCCESS or its error.
DWORD sendStop() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, L"Keldrin", SERVICE_STOP);
  SERVICE_STATUS status{};
  DWORD code = service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &status)
                   ? ERROR_SUCCESS
                   : GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return code;
}

// The service's DACL as the manager reads it back, as SDDL; nullopt when the query fails.
std::optional<std::string> serviceRights() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, L"Keldrin", READ_CONTROL);
  std::optional<std::string> out;
  std::vector<BYTE> buffer(4096);
  DWORD needed = 0;
  if (service != nullptr &&
      QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &needed)) {
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            buffer.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      out = win::Narrow(text);
      LocalFree(text);
    }
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits up to 15 s for the file to hold exactly `want`; returns what it holds then.
std::string waitForFile(const std::filesystem::path& p, const std::string& want) {
  std::string have;
  for (int i = 0; i < 150 && (have = readFile(p)) != want; ++i) Sleep(100);
  return have;
}

bool waitRunning() {
  for (int i = 0; i < 100; ++i) {
    if (ServiceRunning()) return true;
    Sleep(100);
  }
  return false;
}

// The whole life of the service with a stand-in body (keldrin_service_probe.exe, which notes its
// steps in a file beside itself): create, start, reinstall over the running service from another
// path, remove.
TEST(WindowsServiceManager, InstallReinstallRemove) {
  Result<std::filesystem::path> tests = ExecutablePath();
  ASSERT_TRUE(tests.has_value());
  std::filesystem::path probe = tests->parent_path() / "keldrin_service_probe.exe";
  ASSERT_TRUE(std::filesystem::exists(probe)) << PathText(probe);
  ASSERT_EQ(probe.native().find_first_of(L" \t\""), std::wstring::npos)
      << "the build folder's path must hold no blank: " << PathText(probe);
  ASSERT_FALSE(readInstalled().has_value()) << "a Keldrin service is installed already";
  TestDir temp("keldrin-svc");
  std::filesystem::path moved = temp.path() / "new place" / "keldrin_service_probe.exe";
  std::filesystem::create_directories(moved.parent_path());
  std::filesystem::copy_file(probe, moved);
  std::filesystem::path log = probe.parent_path() / "service_probe.log";
  std::filesystem::path movedLog = moved.parent_path() / "service_probe.log";
  std::filesystem::remove(log);
  struct Cleanup {
    ~Cleanup() { (void)RemoveService(); }
  } cleanup;
  const std::wstring description =
      L"Blocks distracting and adult websites in every browser (Keldrin).";

  // Created: unquoted path, own process, automatic, errors ignored, local system; started, and
  // the process knows it is the service.
  Error err = InstallService(probe);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(waitRunning());
  EXPECT_EQ(waitForFile(log, "service yes\nstarted\nlifted\n"), "service yes\nstarted\nlifted\n");
  std::optional<Installed> created = readInstalled();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(win::Narrow(created->command), PathText(probe) + " service");
  EXPECT_EQ(created->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(created->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(created->errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(win::Narrow(created->account), "LocalSystem");
  EXPECT_EQ(created->displayName, L"Keldrin");
  EXPECT_EQ(created->description, description);
  const std::vector<std::pair<int, DWORD>> restarts = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {0, 86400}};
  if (created->failureActions) {
    EXPECT_EQ(*created->failureActions, restarts);
  }
  if (created->failureActionsOnNonCrash) {
    EXPECT_TRUE(*created->failureActionsOnNonCrash);
  }
  // It runs in Safe Mode too, with and without networking.
  EXPECT_EQ(safeBootValue(L"Minimal"), L"Service");
  EXPECT_EQ(safeBootValue(L"Network"), L"Service");

  // Settings that installing leaves as found, changed behind its back; and a start type that it
  // puts back.
  {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, L"Keldrin", SERVICE_ALL_ACCESS);
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, nullptr, L"KeldrinTestGroup", nullptr,
                                     nullptr, nullptr, nullptr, L"Something else"));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
  }

  // Reinstalled from a path with a blank while running: ended for a restart, rewritten with the
  // path always quoted, started from the new place.
  err = InstallService(moved);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(waitForFile(log, "service yes\nstarted\nlifted\nstopped\nreturned \n"),
            "service yes\nstarted\nlifted\nstopped\nreturned \n");
  EXPECT_EQ(waitForFile(movedLog, "service yes\nstarted\nlifted\n"),
            "service yes\nstarted\nlifted\n");
  EXPECT_TRUE(waitRunning());
  std::optional<Installed> updated = readInstalled();
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(win::Narrow(updated->command), "\"" + PathText(moved) + "\" service");
  EXPECT_EQ(updated->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(updated->errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(updated->group, L"KeldrinTestGroup");
  EXPECT_EQ(win::Narrow(updated->account), "LocalSystem");
  EXPECT_EQ(updated->displayName, L"Keldrin");
  EXPECT_EQ(updated->description, description);
  if (updated->failureActions) {
    EXPECT_EQ(*updated->failureActions, restarts);
  }

  // Guarded: the manager refuses a stop by hand and the service runs on; an update still
  // restarts it, and it comes back guarded.
  const std::filesystem::path guardFile = moved.parent_path() / "service_probe.guard";
  std::ofstream(guardFile).put('1');
  std::string lines = "service yes\nstarted\nlifted\nguarded\n";
  EXPECT_EQ(waitForFile(movedLog, lines), lines);
  EXPECT_EQ(acceptedControls(),
            static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
  EXPECT_NE(sendStop(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(ServiceRunning());
  std::optional<std::string> rights = serviceRights();
  std::cout << "the service's rights as the manager reads them back: "
            << (rights ? (rights->empty() ? "(empty)" : *rights) : "(query failed)") << "\n";
  if (!win::UnderWine()) {
    ASSERT_TRUE(rights.has_value());
    EXPECT_EQ(*rights,
              "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPLOCRRC;;;BA)(A;;CCLCSWRPRC;;;IU)"
              "(A;;RC;;;OW)");
  }
  err = InstallService(moved);
  ASSERT_FALSE(err) << err.message();
  lines += "stopped\nreturned \nservice yes\nstarted\nguarded\n";
  EXPECT_EQ(waitForFile(movedLog, lines), lines);

  // Lifted: stop is accepted again.
  std::filesystem::remove(guardFile);
  lines += "lifted\n";
  EXPECT_EQ(waitForFile(movedLog, lines), lines);
  EXPECT_EQ(acceptedControls(), static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                   SERVICE_ACCEPT_PRESHUTDOWN));

  // Removed: stopped through the body's stop signal, then gone with its Safe Mode keys; removing
  // again is a no-op.
  err = RemoveService();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(ServiceRunning());
  lines += "stopped\nreturned \n";
  EXPECT_EQ(waitForFile(movedLog, lines), lines);
  EXPECT_FALSE(readInstalled().has_value());
  EXPECT_EQ(safeBootValue(L"Minimal"), L"(none)");
  EXPECT_EQ(safeBootValue(L"Network"), L"(none)");
  EXPECT_FALSE(RemoveService());
  Sleep(500);  // let the probe process end before its folder is removed
}

// Last of this file's tests: it starts Unix programs under Wine (ln, rm), after which Wine answers
// "invalid handle" in this process for keys below CurrentControlSet, which the service manager
// tests read and write.
TEST(WindowsDataFolder, LockDataDirRefusesALink) {
  TestDir temp("keldrin-svc");
  std::filesystem::path target = temp.path() / "elsewhere";
  std::filesystem::create_directories(target);
  struct Kind {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;
  } kinds[] = {
      {"junction", [&](const std::filesystem::path& link) { return makeJunction(link, target); }},
      {"directory symbolic link",
       [&](const std::filesystem::path& link) {
         std::error_code ec;
         std::filesystem::create_directory_symlink(target, link, ec);
         return !ec;
       }},
      {"Unix symbolic link under Wine",
       [&](const std::filesystem::path& link) { return makeUnixLink(link, target); }},
  };
  std::string notMade;
  int made = 0;
  for (const Kind& kind : kinds) {
    std::filesystem::path link = temp.path() / kind.name;
    DWORD attributes = kind.make(link) ? GetFileAttributesW(link.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      notMade += std::string(notMade.empty() ? "" : ", ") + kind.name;
      continue;
    }
    ++made;
    EXPECT_EQ(LockDataDir(link).message(),
              PathText(link) +
                  " is a link to another place (a junction or symbolic link), which "
                  "Keldrin will not write through: delete it and install again")
        << kind.name;
  }
  // The C runtime's folder removal would follow a Unix link into what it points to.
  std::filesystem::path unixLink = temp.path() / kinds[2].name;
  if (GetFileAttributesW(unixLink.c_str()) != INVALID_FILE_ATTRIBUTES) {
    EXPECT_TRUE(runUnix(L"Z:\\bin\\rm", {unixLink}, [&] {
      return GetFileAttributesW(unixLink.c_str()) == INVALID_FILE_ATTRIBUTES;
    }));
  }
  // Windows makes the first two, Wine only the last.
  if (made == 0) GTEST_SKIP() << "this system can make none of: " << notMade;
  if (!notMade.empty()) std::cout << "not made here: " << notMade << "\n";
}

}  // namespace
}  // namespace keldrin::platform
