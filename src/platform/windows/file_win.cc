#include <windows.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "base/path.h"
#include "os/file.h"
#include "platform/windows/security.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;

Error windowsError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error(std::string(op) + " " + PathText(path) + ": " + win::SystemMessage(code));
}

Error writeAll(HANDLE file, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return windowsError("write", path, GetLastError());
    }
    data.remove_prefix(written);
  }
  return Error();
}

// A name beside `path` that nobody can have prepared: "<name>.tmp-" and eight random hex digits.
std::filesystem::path tempName(const std::filesystem::path& path) {
  static thread_local std::mt19937 random{std::random_device{}()};
  wchar_t suffix[16];
  std::swprintf(suffix, 16, L".tmp-%08x", static_cast<unsigned>(random()));
  std::filesystem::path temp = path;
  temp += suffix;
  return temp;
}

// The rights a new file gets: none of its own for kOwner (it inherits its folder's), Users read
// for kEveryoneReads.
Result<std::optional<win::SecurityDescriptor>> securityFor(FileAccess access) {
  if (access == FileAccess::kOwner) return std::optional<win::SecurityDescriptor>();
  Result<win::SecurityDescriptor> sd = win::UsersReadFileSecurity();
  if (!sd) return sd.error();
  return std::optional<win::SecurityDescriptor>(std::move(*sd));
}

// The folder that holds `path` must be a folder of its own, not a link (a junction or symbolic
// link, or under Wine a Unix symbolic link): one planted in place of the data folder before the
// install would carry every write elsewhere.
Error checkFolder(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return Error();
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(PathText(dir) + " is a link to another place, which is not written through");
  }
  return Error();
}

}  // namespace

Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                          FileAccess access) {
  if (Error err = checkFolder(path)) return err;
  Result<std::optional<win::SecurityDescriptor>> security = securityFor(access);
  if (!security) return security.error();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *security ? (*security)->get() : nullptr,
                                 FALSE};
  std::filesystem::path temp;
  win::Handle file;
  // CREATE_NEW: a file or link already at the name (planted, or left by a crash) is never
  // opened; another name is tried instead.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = tempName(path);
    file = win::Handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD code = GetLastError();
    if (!file && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return windowsError("create", temp, code);
    }
  }
  if (!file) return windowsError("create", temp, ERROR_FILE_EXISTS);
  Error err = writeAll(file.get(), data, temp);
  // Without the flush a power cut right after the rename can leave an empty file in place of
  // the old, good one.
  if (!err && !FlushFileBuffers(file.get())) err = windowsError("sync", temp, GetLastError());
  // Closed by hand: the close itself can report a failed write.
  if (!CloseHandle(file.release()) && !err) err = windowsError("close", temp, GetLastError());
  // The file keeps the rights it was made with: a rename within the folder carries them along.
  if (!err) err = RenameReplacing(temp, path);
  if (err) DeleteFileW(temp.c_str());
  return err;
}

Error AppendToFile(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  if (Error err = checkFolder(path)) return err;
  Result<std::optional<win::SecurityDescriptor>> security = securityFor(access);
  if (!security) return security.error();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *security ? (*security)->get() : nullptr,
                                 FALSE};
  for (int attempt = 0;; ++attempt) {
    // FILE_APPEND_DATA only: every write lands at the end, also with another process appending.
    // Shared for deleting, so that a rotation by another process can rename the file meanwhile.
    // The reparse point itself is opened, never what it points to.
    win::Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &attributes, attempt == 0 ? OPEN_ALWAYS : CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return windowsError("open", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      return windowsError("look at", path, GetLastError());
    }
    // A link, or a hard link to another file, would have the program write where it never meant
    // to: it is removed, and a file of the program's own made in its place.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks != 1) {
      file.reset();
      if (attempt == 0 && DeleteFileW(path.c_str())) continue;
      return windowsError("open", path, ERROR_ACCESS_DENIED);
    }
    if (Error err = writeAll(file.get(), data, path)) return err;
    if (!CloseHandle(file.release())) return windowsError("close", path, GetLastError());
    return Error();
  }
}

Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Error err = checkFolder(from)) return err;
  if (Error err = checkFolder(to)) return err;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error("rename " + PathText(from) + " " + PathText(to) + ": " +
                 win::SystemMessage(GetLastError()));
  }
  return Error();
}

}  // namespace keldrin::os
