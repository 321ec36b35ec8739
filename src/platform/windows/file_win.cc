#include <windows.h>

#include <string>

#include "base/path.h"
#include "os/file.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;

Error windowsError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error(std::string(op) + " " + PathText(path) + ": " + win::SystemMessage(code));
}

}  // namespace

Error WriteFileSynced(const std::filesystem::path& path, std::string_view data) {
  win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return windowsError("open", path, GetLastError());
  while (!data.empty()) {
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      return windowsError("write", path, GetLastError());
    }
    data.remove_prefix(written);
  }
  // Without the flush a power cut right after the rename can leave an empty file in place of
  // the old, good one.
  if (!FlushFileBuffers(file.get())) return windowsError("sync", path, GetLastError());
  // Closed by hand: the close itself can report a failed write.
  if (!CloseHandle(file.release())) return windowsError("close", path, GetLastError());
  return Error();
}

Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error("rename " + PathText(from) + " " + PathText(to) + ": " +
                 win::SystemMessage(GetLastError()));
  }
  return Error();
}

}  // namespace keldrin::os
