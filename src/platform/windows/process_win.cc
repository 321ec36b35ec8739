// Starting console programs on Windows without a window: CreateProcessW with the arguments quoted
// by the rules that the C runtime and CommandLineToArgvW use to split them again.
#include <string>
#include <vector>

#include "base/path.h"
#include "os/process.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;

// A bare name ("icacls") is taken from the system folder only, never from the current folder or
// the PATH, where anybody could have put a program of that name.
std::wstring programPath(const std::filesystem::path& program) {
  if (program.is_absolute()) return program.native();
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::filesystem::path full =
      std::filesystem::path(std::wstring(dir, n > 0 && n < MAX_PATH ? n : 0)) / program;
  if (!full.has_extension()) full += L".exe";
  return full.native();
}

}  // namespace

Result<int> RunHidden(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring exe = programPath(program);
  std::wstring line = win::QuoteArg(exe);
  for (const std::string& arg : args) line += L' ' + win::QuoteArg(win::Widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // No handle is inherited: the child must not hold the page's socket or the log file.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(win::LastError("start " + win::Narrow(exe)));
  }
  win::Handle process(info.hProcess);
  win::Handle thread(info.hThread);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::LastError("wait for " + win::Narrow(exe)));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(win::LastError("exit code of " + win::Narrow(exe)));
  }
  return static_cast<int>(code);
}

}  // namespace keldrin::os
