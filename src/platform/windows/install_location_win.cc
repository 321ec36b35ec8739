// The service runs as LocalSystem: whoever can replace its executable, or the folder holding it,
// gets the system's rights at the next start and can switch the blocking off. So the service is
// installed only for the copy that the installer put where only administrators can write.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>

#include "base/path.h"
#include "os/service.h"
#include "platform/windows/install_location.h"
#include "platform/windows/win.h"

namespace keldrin::platform {
namespace windows_install {
namespace {

constexpr std::string_view kUseInstaller = "please install Keldrin with its installer";

// Rights that let a holder put another program in the executable's place: write or add to it,
// delete or rename it, or give themselves those rights.
constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// SYSTEM, Administrators, and TrustedInstaller (the account that owns the system's own files).
bool trusted(PSID sid) {
  wchar_t* raw = nullptr;
  if (!ConvertSidToStringSidW(sid, &raw)) return false;
  std::wstring text = raw;
  LocalFree(raw);
  return text == L"S-1-5-18" || text == L"S-1-5-32-544" ||
         text == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

std::wstring withoutTrailingSeparators(std::wstring s) {
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return s;
}

}  // namespace

bool InKeldrinFolder(const std::filesystem::path& exe, const std::filesystem::path& programFiles) {
  if (!exe.is_absolute() || !programFiles.is_absolute()) return false;
  std::wstring folder = withoutTrailingSeparators((programFiles / L"Keldrin").lexically_normal());
  std::wstring parent = withoutTrailingSeparators(exe.lexically_normal().parent_path());
  return parent.size() == folder.size() &&
         CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

bool OthersMayChange(const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  if (sd == nullptr || !IsValidSecurityDescriptor(sd)) return true;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return true;
  if (owner != nullptr && !trusted(owner)) return true;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return true;
  if (!present || dacl == nullptr) return true;  // no list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what the folder will hold
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The callback entry has the same layout; its condition may hold, so it counts.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChange) != 0 && !trusted(&allowed->SidStart)) return true;
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        return true;  // never found on files: a grant this rule cannot read counts against
      default:
        break;  // denials only narrow what others get; audit and label entries grant nothing
    }
  }
  return false;
}

Error Check(const std::filesystem::path& exe, const std::filesystem::path& programFiles,
            const void* exeDescriptor, const void* folderDescriptor) {
  if (!InKeldrinFolder(exe, programFiles)) {
    return Error("this copy is in " + PathText(exe.parent_path()) + ", but the service runs only " +
                 "from " + PathText(programFiles / L"Keldrin") + ": " + std::string(kUseInstaller));
  }
  auto changeable = [](const std::filesystem::path& p) {
    return Error(PathText(p) + " can be changed by users who are not administrators: " +
                 std::string(kUseInstaller));
  };
  if (exeDescriptor != nullptr && OthersMayChange(exeDescriptor)) return changeable(exe);
  if (folderDescriptor != nullptr && OthersMayChange(folderDescriptor)) {
    return changeable(exe.parent_path());
  }
  return Error();
}

}  // namespace windows_install

namespace {

struct FreeLocal {
  void operator()(void* p) const { LocalFree(p); }
};
// A security descriptor that the system allocated.
using Descriptor = win::Unique<PSECURITY_DESCRIPTOR, FreeLocal>;

Result<std::filesystem::path> programFilesFolder() {
  // The machine's 64-bit Program Files as the system records it: an environment variable can be
  // set to anything by whoever starts the program.
  wchar_t* known = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &known);
  std::filesystem::path folder = SUCCEEDED(hr) && known != nullptr ? known : L"";
  CoTaskMemFree(known);
  if (folder.empty()) {
    return std::unexpected(win::WinError("find the Program Files folder", HRESULT_CODE(hr)));
  }
  return folder;
}

// The path as the file system resolves it: short names expanded, links and junctions followed,
// so that neither hides where the file really is.
Result<std::filesystem::path> finalPath(const std::filesystem::path& path) {
  // Attributes only, sharing everything, and folders too (backup semantics).
  win::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(win::LastError("open " + PathText(path)));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(),
                                        static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::unexpected(win::LastError("resolve " + PathText(path)));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);  // n is the size needed, with the terminating NUL
  }
  // The answer is in the \\?\ form: C:\... for a drive, \\server\share\... for the network.
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  if (buffer.starts_with(kUnc)) return std::filesystem::path(L"\\\\" + buffer.substr(kUnc.size()));
  if (buffer.starts_with(kLocal)) return std::filesystem::path(buffer.substr(kLocal.size()));
  return std::filesystem::path(buffer);
}

Result<Descriptor> readDescriptor(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    return std::unexpected(win::WinError("read the rights of " + PathText(path), code));
  }
  return Descriptor(raw);
}

}  // namespace

}  // namespace keldrin::platform

namespace keldrin::os {

using namespace platform;  // NOLINT: this file's own helpers

Error CheckInstallLocation(const std::filesystem::path& exe) {
  Result<std::filesystem::path> programFiles = programFilesFolder();
  if (!programFiles) return programFiles.error();
  Result<std::filesystem::path> real = finalPath(exe);
  if (!real) return real.error();
  std::filesystem::path folder = finalPath(*programFiles).value_or(*programFiles);
  // Wine keeps no file rights: it shows the prefix's user with full control of everything, which
  // would refuse every place. There only the location can be checked.
  if (win::UnderWine()) return windows_install::Check(*real, folder, nullptr, nullptr);
  Result<Descriptor> exeRights = readDescriptor(*real);
  if (!exeRights) return exeRights.error();
  Result<Descriptor> folderRights = readDescriptor(real->parent_path());
  if (!folderRights) return folderRights.error();
  return windows_install::Check(*real, folder, exeRights->get(), folderRights->get());
}

}  // namespace keldrin::os
