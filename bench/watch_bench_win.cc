// The program watch's look at the process list on Windows (under Wine in the build): the first
// look, which reads every process in full (image path, command line, version resource), a look
// that finds nothing new (each process's start only), and a look after one process started.
// Prints one line per figure. Starts suspended copies of itself as the processes to list.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "os/system.h"

namespace {

using Clock = std::chrono::steady_clock;

PROCESS_INFORMATION startCopy() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --copy --host-resolver-rules=none";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                 nullptr, nullptr, &startup, &info);
  return info;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--copy") return 0;
  constexpr int kCopies = 20;
  constexpr int kLooks = 50;
  std::vector<PROCESS_INFORMATION> copies;
  for (int i = 0; i < kCopies; ++i) copies.push_back(startCopy());

  std::unique_ptr<keldrin::os::System> sys = keldrin::os::NewSystem();
  auto t = Clock::now();
  size_t count = sys->Processes().value_or(std::vector<keldrin::os::Proc>{}).size();
  const double first = msSince(t);

  t = Clock::now();
  for (int i = 0; i < kLooks; ++i) (void)sys->Processes();
  const double unchanged = msSince(t) / kLooks;

  double oneNew = 0;
  for (int i = 0; i < kLooks; ++i) {
    PROCESS_INFORMATION extra = startCopy();
    t = Clock::now();
    (void)sys->Processes();
    oneNew += msSince(t);
    TerminateProcess(extra.hProcess, 0);
    WaitForSingleObject(extra.hProcess, INFINITE);
    CloseHandle(extra.hProcess);
    CloseHandle(extra.hThread);
    (void)sys->Processes();
  }
  oneNew /= kLooks;

  std::printf("processes listed: %zu\n", count);
  std::printf("first look (every process read in full): %.2f ms, %.3f ms per process\n", first,
              first / static_cast<double>(count));
  std::printf("look with nothing new: %.2f ms\n", unchanged);
  std::printf("look after one process started: %.2f ms (the new process: %.2f ms)\n", oneNew,
              oneNew - unchanged);
  for (PROCESS_INFORMATION& c : copies) {
    TerminateProcess(c.hProcess, 0);
    CloseHandle(c.hProcess);
    CloseHandle(c.hThread);
  }
  return 0;
}
