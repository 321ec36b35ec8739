// Where the service's executable may be, as pure functions of paths and security descriptors, so
// that tests can hand the rule descriptors of their own: Wine keeps no file rights to read back.
// Internal to src/platform/windows; free of windows.h.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace keldrin::platform::windows_install {

// Whether `exe` lies directly in the folder Keldrin of `programFiles`. Both are full paths as the
// file system resolved them; letters are compared without regard to case, as NTFS does.
bool InKeldrinFolder(const std::filesystem::path& exe, const std::filesystem::path& programFiles);

// Whether the security descriptor (a SECURITY_DESCRIPTOR) lets anyone but SYSTEM, Administrators
// and TrustedInstaller write to the object, add to it (a folder), delete or rename it, or change
// its rights: through an allowing entry that applies to the object itself, through an owner
// outside the three (an owner may always rewrite the rights), or by having no access list at all.
bool OthersMayChange(const void* descriptor);

// The whole rule: the location, then the rights of the executable and of its folder. Null
// descriptors skip the rights, for a system that keeps none (Wine). The error is the sentence for
// the user.
Error Check(const std::filesystem::path& exe, const std::filesystem::path& programFiles,
            const void* exeDescriptor, const void* folderDescriptor);

}  // namespace keldrin::platform::windows_install
