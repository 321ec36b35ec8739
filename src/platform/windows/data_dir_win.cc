// The data folder on Windows: %ProgramData%\Keldrin with its rights set in code, and the
// administrator rights that protection needs.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "base/path.h"
#include "os/data_dir.h"
#include "platform/windows/security.h"
#include "platform/windows/win.h"

namespace keldrin::os {

namespace win = platform::win;

std::filesystem::path DataDir() {
  // The machine's ProgramData folder as the system records it, not the process's environment:
  // a variable set in one console would otherwise point the command line at another folder than
  // the service's, where "uninstall" would find no password to ask for. (Wine's service
  // environment also names another folder than its consoles.)
  std::wstring base;
  wchar_t* known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &known)) &&
      known != nullptr) {
    base = known;
  }
  CoTaskMemFree(known);
  if (base.empty()) base = L"C:\\ProgramData";
  return std::filesystem::path(base) / L"Keldrin";
}

Error LockDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) {
    std::string why = ec.category() == std::system_category()
                          ? win::SystemMessage(static_cast<DWORD>(ec.value()))
                          : ec.message();
    return Error("create " + PathText(dir) + ": " + why);
  }
  Result<win::SecurityDescriptor> security = win::DataFolderSecurity();
  if (!security) return security.error();
  // Created with its rights at once: ProgramData lets every user add files to a new folder
  // until its rights are set.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security->get(), FALSE};
  if (!CreateDirectoryW(dir.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return win::LastError("create " + PathText(dir));
  }

  // Whether made now or found, the folder is looked at through a handle that does not follow a
  // link and that keeps it from being renamed or deleted (no FILE_SHARE_DELETE) until its rights
  // are set: what is checked is what gets the rights.
  win::Handle folder(CreateFileW(
      dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return win::LastError("open " + PathText(dir));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) {
    return win::LastError("look at " + PathText(dir));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  DWORD read = GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                               nullptr, nullptr, nullptr, &found);
  if (read != ERROR_SUCCESS) return win::WinError("read the owner of " + PathText(dir), read);
  // The path's own attributes as well: Wine opens what a Unix symbolic link points to, even with
  // FILE_FLAG_OPEN_REPARSE_POINT, and shows the link as a reparse point only here.
  DWORD byPath = GetFileAttributesW(dir.c_str());
  if (byPath == INVALID_FILE_ATTRIBUTES) byPath = 0;
  win::FolderFacts facts{
      .directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
      .reparsePoint = ((info.dwFileAttributes | byPath) & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
      .owner = win::SidText(owner)};
  LocalFree(found);
  if (Error err = win::CheckDataFolder(dir, facts, win::TrustedOwners())) return err;

  // The owner and a protected DACL; Windows hands the inheritable entries on to everything in
  // the folder, so files an older version left readable by Users are closed too.
  std::wstring name = dir.wstring();
  DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      security->Owner(), nullptr, security->Dacl(), nullptr);
  if (set != ERROR_SUCCESS) return win::WinError("set the rights of " + PathText(dir), set);
  return Error();
}

bool IsAdmin() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

Error CheckRightsToProtect() {
  if (IsAdmin()) return Error();
  return Error(
      "Keldrin needs administrator rights to change the hosts file and the browsers' policies: "
      "run it from a console opened as administrator");
}

}  // namespace keldrin::os
